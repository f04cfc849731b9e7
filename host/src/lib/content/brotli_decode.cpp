/*
 * Unpacks one whole Brotli stream into a vector, piece by piece through two fixed buffers. Each
 * turn refills the input if it is used up, runs the decoder until it lacks input or room, and
 * appends what came out. The decoder's result then ends the loop or sends it round again.
 */
#include "content/brotli_decode.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kelvarin::content {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed) {
    constexpr std::size_t kBufferSize = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::array<std::uint8_t, kBufferSize> input{};
    std::array<std::uint8_t, kBufferSize> output{};
    std::vector<std::uint8_t> decoded;
    std::size_t consumed = 0;

    std::size_t available_in = 0;
    const std::uint8_t* next_in = input.data();
    for (;;) {
        // Refill only when the last chunk is used up, as the copy overwrites the buffer next_in
        // points into. An input of 10000 bytes arrives as 4096, 4096 and 1808.
        if (available_in == 0 && consumed < compressed.size()) {
            const std::size_t chunk = std::min(kBufferSize, compressed.size() - consumed);
            std::copy_n(compressed.begin() + static_cast<std::ptrdiff_t>(consumed), chunk, input.begin());
            consumed += chunk;
            available_in = chunk;
            next_in = input.data();
        }
        std::size_t available_out = kBufferSize;
        std::uint8_t* next_out = output.data();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Append before looking at the result, since the final turn can produce output too. With
        // available_out at 96, 4000 bytes are new.
        decoded.insert(decoded.end(), output.begin(),
                       output.begin() + static_cast<std::ptrdiff_t>(kBufferSize - available_out));
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Trailing bytes after the stream mean the asset is not what was stored.
                if (available_in != 0 || consumed != compressed.size()) return std::nullopt;
                return decoded;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (consumed == compressed.size() && available_in == 0) return std::nullopt;  // truncated
                break;
            // Unread input stays where it is; the next turn offers an empty output buffer.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
            case BROTLI_DECODER_RESULT_ERROR:
            default: return std::nullopt;
        }
    }
}

}  // namespace kelvarin::content
