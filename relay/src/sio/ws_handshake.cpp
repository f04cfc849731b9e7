/*
 * Turns a client's key into the 101 answer; nothing on that path checks the key, so callers run
 * the validity check first.
 */
#include "ws_handshake.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "codec/base64.hpp"

namespace kelvarin::sio {

bool valid_websocket_key(std::string_view key) {
    const auto bytes = codec::base64_decode(key);
    return bytes && bytes->size() == 16;
}

std::string websocket_accept_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(key.size() + kGuid.size());
    // The key is hashed as its Base64 text, not as the 16 decoded bytes.
    input.append(key).append(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 unavailable");
    // SHA-1 sets length to 20, so the unused rest of digest stays out and the result is 28
    // characters.
    return codec::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string websocket_upgrade_response(std::string_view key) {
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    response += websocket_accept_key(key);
    // Ends the header line, then the empty line ends the headers; WebSocket frames may follow
    // directly.
    response += "\r\n\r\n";
    return response;
}

}  // namespace kelvarin::sio
