/*
 * Implements decode_asset by passing the stored bytes unchanged to the Brotli stream decoder.
 */
#include "content/asset_decode.hpp"
#include "content/brotli_decode.hpp"

namespace kelvarin::content {

std::optional<std::vector<std::uint8_t>> decode_asset(std::span<const std::uint8_t> stored) {
    return brotli_decode(stored);
}

}  // namespace kelvarin::content
