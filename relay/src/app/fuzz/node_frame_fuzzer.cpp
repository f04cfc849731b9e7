// Feeds arbitrary bytes to the node-link frame decoder, as a frame body and
// as a header: nothing may crash, and a frame that decodes must encode back
// into bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cluster/frame.hpp"

using namespace kelvarin::relay::cluster;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (size >= kHeaderBytes) {
        const unsigned char header[kHeaderBytes] = {data[0], data[1], data[2], data[3]};
        if (const auto length = frame_length(header)) require(*length >= 1 && *length <= kMaxFrameBytes);
    }
    const auto decoded = decode_frame(body);
    if (const auto* frame = std::get_if<Frame>(&decoded)) {
        const std::string again = encode_frame(*frame);
        require(again.size() >= kHeaderBytes);
        const auto redecoded = decode_frame(std::string_view(again).substr(kHeaderBytes));
        require(std::holds_alternative<Frame>(redecoded));
        require(std::get<Frame>(redecoded).index() == frame->index());
        // Re-encoding is stable: the same frame gives the same bytes.
        require(encode_frame(std::get<Frame>(redecoded)) == again);
    }
    return 0;
}
