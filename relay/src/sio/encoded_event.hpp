#pragma once
// An event encoded once into the engine frames every transport sends as they
// are; many sessions share the same bytes.
#include <vector>

#include "application.hpp"
#include "engine_packet.hpp"
#include "sio_packet.hpp"

namespace kelvarin::sio {

class EncodedEvent {
public:
    explicit EncodedEvent(std::vector<OutFrame> frames);

    // The message frame first, then one binary frame per attachment.
    const std::vector<OutFrame>& frames() const { return frames_; }
    std::size_t wire_size() const { return wire_size_; }

private:
    std::vector<OutFrame> frames_;
    std::size_t wire_size_ = 0;
};

// `event` (encoded for the main namespace) as it goes to namespace `nsp`.
EncodedEventPtr in_namespace(const EncodedEventPtr& event, std::string_view nsp);

// Turns an encoded Socket.IO packet into engine message frames.
std::vector<OutFrame> to_message_frames(EncodedSioPacket packet);

}  // namespace kelvarin::sio
