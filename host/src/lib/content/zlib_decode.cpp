#include "content/zlib_decode.hpp"

#include <zlib.h>

#include <array>
#include <limits>

namespace kelvarin::content {
namespace {

// Ends the inflate state on every path out.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() : ready(inflateInit(&stream) == Z_OK) {}
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> zlib_decode(std::span<const std::uint8_t> compressed) {
    // zlib counts input in uInt; embedded assets are far below that.
    if (compressed.empty() || compressed.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    Inflater inflater;
    if (!inflater.ready) return std::nullopt;
    z_stream& stream = inflater.stream;
    // zlib never writes through next_in; its interface just predates const.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());

    std::array<std::uint8_t, 4096> output{};
    std::vector<std::uint8_t> decoded;
    for (;;) {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        decoded.insert(decoded.end(), output.begin(), output.end() - stream.avail_out);
        if (rc == Z_STREAM_END) {
            // Trailing bytes after the stream mean the asset is not what was stored.
            if (stream.avail_in != 0) return std::nullopt;
            return decoded;
        }
        // With room for output, Z_BUF_ERROR means the input ran out: truncated.
        if (rc != Z_OK) return std::nullopt;
    }
}

}  // namespace kelvarin::content
