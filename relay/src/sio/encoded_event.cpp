#include "encoded_event.hpp"

namespace kelvarin::sio {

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

}  // namespace kelvarin::sio
