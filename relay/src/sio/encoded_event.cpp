#include "encoded_event.hpp"

#include "json_text.hpp"

namespace kelvarin::sio {
namespace {

bool has_binary(const Json& value) {
    if (value.is_binary()) return true;
    if (value.is_structured())
        for (const auto& child : value)
            if (has_binary(child)) return true;
    return false;
}

// An event's frame: the engine message type, the Socket.IO event type (main
// namespace, no ack id), then `["event"` and what follows it.
std::string event_frame_start(std::string_view event, std::size_t more) {
    std::string text;
    text.reserve(4 + event.size() + 2 + more);
    text += static_cast<char>(EnginePacketType::message);
    text += static_cast<char>('0' + static_cast<int>(SioPacketType::event));
    text += '[';
    json_text::append_string(text, event);
    return text;
}

EncodedEventPtr one_text_frame(std::string text) {
    std::vector<OutFrame> frames;
    frames.push_back(OutFrame{std::make_shared<const std::string>(std::move(text)), false});
    return std::make_shared<const EncodedEvent>(std::move(frames));
}

}  // namespace

EncodedEvent::EncodedEvent(std::vector<OutFrame> frames) : frames_(std::move(frames)) {
    for (const auto& f : frames_) wire_size_ += f.size();
}

std::vector<OutFrame> to_message_frames(EncodedSioPacket packet) {
    std::vector<OutFrame> frames;
    frames.reserve(1 + packet.attachments.size());
    frames.push_back(text_frame(EnginePacketType::message, packet.text));
    for (auto& a : packet.attachments)
        frames.push_back(OutFrame{std::make_shared<const std::string>(std::move(a)), true});
    return frames;
}

EncodedEventPtr encode_event(std::string_view event, const Json& args) {
    if (!has_binary(args)) {
        // Nothing to lift out into attachments: the arguments are written as
        // they are, without first copying them into a packet.
        const std::string rest = args.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::string text = event_frame_start(event, rest.size());
        if (!args.is_array()) {
            text += ',';
            text += rest;
            text += ']';
        } else if (!args.empty()) {
            text += ',';
            text.append(rest, 1);  // the elements and the closing bracket
        } else {
            text += ']';
        }
        return one_text_frame(std::move(text));
    }
    Json data = Json::array({std::string(event)});
    if (args.is_array()) {
        for (const auto& a : args) data.push_back(a);
    } else {
        data.push_back(args);
    }
    SioPacket packet;
    packet.type = SioPacketType::event;
    packet.data = std::move(data);
    return std::make_shared<const EncodedEvent>(to_message_frames(encode_sio_packet(std::move(packet))));
}

EncodedEventPtr in_namespace(const EncodedEventPtr& event, std::string_view nsp) {
    if (nsp == "/" || event->frames().empty()) return event;
    std::vector<OutFrame> frames = event->frames();
    // The name goes after the engine and Socket.IO types and, for a binary
    // event, its attachment count: "4" "5" "2-" then "/nsp,".
    const std::string& text = *frames.front().bytes;
    std::size_t at = 2;
    if (text.size() > 1 && text[1] == static_cast<char>('0' + static_cast<int>(SioPacketType::binary_event))) {
        const auto dash = text.find('-', at);
        if (dash != std::string::npos) at = dash + 1;
    }
    auto framed = std::make_shared<std::string>();
    framed->reserve(text.size() + nsp.size() + 1);
    framed->append(text, 0, at).append(nsp).append(1, ',').append(text, at);
    frames.front().bytes = std::move(framed);
    return std::make_shared<const EncodedEvent>(std::move(frames));
}

EncodedEventPtr encode_event_json(std::string_view event, std::string_view payload_json) {
    std::string text = event_frame_start(event, payload_json.size());
    text += ',';
    text += payload_json;
    text += ']';
    return one_text_frame(std::move(text));
}

}  // namespace kelvarin::sio
