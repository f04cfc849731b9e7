#pragma once
// Engine.IO v4 packets and the HTTP long-polling payload format.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::sio {

enum class EnginePacketType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

// One decoded packet. For a binary message `binary` is set and `data` holds
// the raw bytes; otherwise `data` is the text after the type character.
struct EnginePacket {
    EnginePacketType type = EnginePacketType::message;
    std::string data;
    bool binary = false;

    bool operator==(const EnginePacket&) const = default;
};

// The record separator between packets of one polling payload.
inline constexpr char kRecordSeparator = '\x1e';

// A WebSocket text frame holds one packet: the type character then the data.
std::optional<EnginePacket> decode_text_packet(std::string_view frame);

// A polling POST body: packets separated by \x1e, binary ones as "b" + Base64.
// nullopt for an empty body, an unknown type, bad Base64 or more packets than
// `max_packets`.
std::optional<std::vector<EnginePacket>> decode_polling_payload(std::string_view body, std::size_t max_packets = 4096);

// A packet ready for any transport: the bytes are shared between the many
// sessions an event goes to. Text bytes begin with the type character.
struct OutFrame {
    std::shared_ptr<const std::string> bytes;
    bool binary = false;

    std::size_t size() const { return bytes ? bytes->size() : 0; }
};

OutFrame text_frame(EnginePacketType type, std::string_view data = {});

// Joins frames into one polling response body.
std::string encode_polling_payload(const std::vector<OutFrame>& frames);

}  // namespace kelvarin::sio
