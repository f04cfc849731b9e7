/*
 * Turns bytes received from a server into frames, one per call, and builds the frames a client
 * sends. Parsing keeps no state between calls: while the step is incomplete the caller has to come
 * back with more bytes, and after a frame it can skip the reported size to reach the next. The
 * payload is a view into the caller's bytes, so it is valid only as long as they are.
 */
#include "websocket.hpp"

namespace loadgen {

Frame parse_frame(std::string_view in) {
    Frame f;
    if (in.size() < 2) return f;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    Frame bad;
    bad.step = FrameStep::bad;
    if (b1 & 0x80) return bad;
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
        if (in.size() < 4) return f;
        // Big-endian: bytes 0x01 0x00 give 256.
        length = (std::uint64_t{static_cast<unsigned char>(in[2])} << 8) | static_cast<unsigned char>(in[3]);
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10) return f;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(in[i]);
        header = 10;
    }
    // Tested before the payload has arrived, so a length above 16 MiB is refused from the header
    // alone.
    if (length > (std::uint64_t{1} << 24)) return bad;
    // Cannot wrap, because each branch above has checked that the whole header is present.
    if (in.size() - header < length) return f;
    f.size = header + length;
    f.payload = in.substr(header, length);
    f.fin = (b0 & 0x80) != 0;
    switch (b0 & 0x0f) {
        case 0x0:  // continuation
        case 0x1:  // text
        case 0x2:  // binary
            f.step = FrameStep::message;
            break;
        case 0x8: f.step = FrameStep::close; break;
        case 0x9: f.step = FrameStep::ping; break;
        default: f.step = FrameStep::other; break;
    }
    return f;
}

std::string client_frame(unsigned char opcode, std::string_view payload) {
    std::string out;
    // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of key.
    out.reserve(payload.size() + 14);
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    out.append(4, '\0');
    out += payload;
    return out;
}

}  // namespace loadgen
