#pragma once
// The WebSocket framing a client needs (RFC 6455): server frames read,
// client frames written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen {

// What a receiver does with one server frame.
enum class FrameStep : std::uint8_t { message, ping, close, other, incomplete, bad };

struct Frame {
    FrameStep step = FrameStep::incomplete;
    bool fin = true;
    std::string_view payload;
    std::size_t size = 0;  // bytes the frame took, header included
};

// Parses the server frame at the front of `in` (servers never mask).
Frame parse_frame(std::string_view in);

// A masked client frame. The masking key is zero, so the payload goes out
// as it is: the key protects proxies from a browser's script, which a load
// generator has no need of, and the relay reads any key.
std::string client_frame(unsigned char opcode, std::string_view payload);

}  // namespace loadgen
