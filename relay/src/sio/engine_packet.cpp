/*
 * Converts between Engine.IO packets and their wire bytes. A polling body is split at the record
 * separator, and one bad part rejects it all. Outgoing text frames already start with their type
 * character, so joining adds separators and, for binary frames, the marker and Base64.
 */
#include "engine_packet.hpp"

#include "codec/base64.hpp"

namespace kelvarin::sio {

std::optional<EnginePacket> decode_text_packet(std::string_view frame) {
    if (frame.empty()) return std::nullopt;
    const char t = frame[0];
    // The enumerators run from '0' to '6' without gaps, so this check keeps the cast valid.
    if (t < '0' || t > '6') return std::nullopt;
    return EnginePacket{static_cast<EnginePacketType>(t), std::string(frame.substr(1)), false};
}

std::optional<std::vector<EnginePacket>> decode_polling_payload(std::string_view body, std::size_t max_packets) {
    if (body.empty()) return std::nullopt;
    std::vector<EnginePacket> packets;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body.find(kRecordSeparator, start);
        const std::string_view part =
            body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Checked before decoding: exactly max_packets parts pass, one more fails the body.
        if (packets.size() == max_packets) return std::nullopt;
        if (!part.empty() && part[0] == 'b') {
            auto bytes = codec::base64_decode(part.substr(1));
            if (!bytes) return std::nullopt;
            packets.push_back(EnginePacket{EnginePacketType::message, std::move(*bytes), true});
        } else {
            auto packet = decode_text_packet(part);
            if (!packet) return std::nullopt;
            packets.push_back(std::move(*packet));
        }
        // A trailing separator does not end the loop here; it yields an empty part, which is
        // rejected.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return packets;
}

OutFrame text_frame(EnginePacketType type, std::string_view data) {
    auto bytes = std::make_shared<std::string>();
    bytes->reserve(data.size() + 1);
    bytes->push_back(static_cast<char>(type));
    bytes->append(data);
    return OutFrame{std::move(bytes), false};
}

std::string encode_polling_payload(const std::vector<OutFrame>& frames) {
    std::string body;
    std::size_t total = frames.size();
    // Reserves room for 'b' plus padded Base64: 4 bytes give 16 / 3 + 4 = 9, that is 1 + 8.
    for (const auto& f : frames) total += f.binary ? f.size() * 4 / 3 + 4 : f.size();
    body.reserve(total);
    bool first = true;
    for (const auto& f : frames) {
        if (!first) body.push_back(kRecordSeparator);
        first = false;
        if (f.binary) {
            body.push_back('b');
            body += codec::base64_encode(*f.bytes);
        } else {
            body += *f.bytes;
        }
    }
    return body;
}

}  // namespace kelvarin::sio
