#pragma once
// Socket.IO v5 packet encoder and decoder (the text part of each packet plus
// its binary attachments).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::sio {

using Json = nlohmann::json;

enum class SioPacketType : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

struct SioPacket {
    SioPacketType type = SioPacketType::event;
    std::string nsp = "/";
    std::optional<uint64_t> id;
    // The JSON payload; absent (not null) when the packet carries none.
    std::optional<Json> data;
    // How many binary attachments follow (binary types only).
    std::size_t attachments = 0;
};

struct SioLimits {
    std::size_t max_attachments = 10;
    // JSON nesting depth accepted from a peer; deeper is refused before parsing.
    std::size_t max_depth = 32;
};

struct SioDecodeResult {
    std::optional<SioPacket> packet;
    std::string error;  // set when `packet` is empty

    explicit operator bool() const { return packet.has_value(); }
};

// Decodes and validates the text part of one packet as a server receives it.
// Event names must be strings and not reserved; ack packets need an id.
SioDecodeResult decode_sio_packet(std::string_view text, const SioLimits& limits = {});

// True for the event names a client must never send.
bool is_reserved_event_name(std::string_view name);

// Replaces the attachment placeholders in `data` with the binary attachments.
// False when a placeholder is malformed or names an attachment that is absent.
bool reconstruct_attachments(Json& data, const std::vector<std::string>& attachments);

struct EncodedSioPacket {
    std::string text;
    std::vector<std::string> attachments;
};

// Encodes `packet`; binary JSON values in its data become attachments, and the
// type is switched to its binary form when there are any.
EncodedSioPacket encode_sio_packet(SioPacket packet);

}  // namespace kelvarin::sio
