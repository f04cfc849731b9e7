// Engine.IO polling payloads and WebSocket text frames from a peer: decoding
// never crashes, and what decodes encodes back to the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sio/engine_packet.hpp"

using namespace kelvarin::sio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)decode_text_packet(input);
    auto packets = decode_polling_payload(input);
    if (!packets) return 0;
    std::vector<OutFrame> frames;
    for (const auto& p : *packets) {
        if (p.binary)
            frames.push_back(OutFrame{std::make_shared<const std::string>(p.data), true});
        else
            frames.push_back(text_frame(p.type, p.data));
    }
    // Base64 is canonical and packets carry no separator, so the body is exact.
    if (encode_polling_payload(frames) != input) std::abort();
    return 0;
}
