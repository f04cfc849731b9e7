#pragma once
// The server's half of the WebSocket opening handshake.
#include <string>
#include <string_view>

namespace kelvarin::sio {

// A client's Sec-WebSocket-Key is the Base64 of 16 bytes.
bool valid_websocket_key(std::string_view key);

// Sec-WebSocket-Accept for a key: Base64 of the SHA-1 of the key and the
// protocol's fixed GUID.
std::string websocket_accept_key(std::string_view key);

// The whole 101 answer for a key.
std::string websocket_upgrade_response(std::string_view key);

}  // namespace kelvarin::sio
