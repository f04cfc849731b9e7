// Client WebSocket frames from a peer: the parser never crashes, gives the
// same events however the bytes are cut into pieces, and what it hands out
// keeps its rules (text is UTF-8, messages within max_payload, control
// payloads within 125 bytes, nothing after a close or an error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "codec/utf8.hpp"
#include "sio/ws_frame.hpp"

using namespace kelvarin::sio;

namespace {

struct Got {
    WsEvent::Type type;
    std::string payload;
    std::uint16_t code;
    bool operator==(const Got&) const = default;
};

std::vector<Got> parse(std::string bytes, std::size_t max_payload, std::size_t piece) {
    WsFrameParser parser(max_payload);
    std::vector<Got> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::span<char> input(bytes.data() + at, std::min(piece, bytes.size() - at));
        while (auto event = parser.next(input)) {
            if (!got.empty() && (got.back().type == WsEvent::Type::close || got.back().type == WsEvent::Type::error))
                std::abort();  // nothing after the end
            got.push_back({event->type, std::string(event->payload), event->code});
        }
        if (!input.empty()) std::abort();
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the limit and the piece size.
    const std::size_t max_payload = 1 + data[0] * 64u;
    const std::size_t piece = 1 + data[1] % 32u;
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto whole = parse(bytes, max_payload, bytes.size() + 1);
    if (parse(bytes, max_payload, piece) != whole) std::abort();
    for (const auto& g : whole) {
        switch (g.type) {
            case WsEvent::Type::text:
                if (!kelvarin::codec::is_valid_utf8(g.payload)) std::abort();
                [[fallthrough]];
            case WsEvent::Type::binary:
                if (g.payload.size() > max_payload) std::abort();
                break;
            case WsEvent::Type::ping:
            case WsEvent::Type::pong:
                if (g.payload.size() > 125) std::abort();
                break;
            case WsEvent::Type::close:
                if (g.payload.size() > 123 || !kelvarin::codec::is_valid_utf8(g.payload)) std::abort();
                break;
            case WsEvent::Type::error:
                if (g.code != 1002 && g.code != 1007 && g.code != 1009) std::abort();
                break;
        }
    }
    return 0;
}
