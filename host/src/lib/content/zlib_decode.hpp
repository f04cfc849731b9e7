#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarin::content {

// Decodes one complete zlib stream (RFC 1950: deflate with an Adler-32
// check). nullopt when the stream is corrupt, truncated or followed by
// anything else.
std::optional<std::vector<std::uint8_t>> zlib_decode(std::span<const std::uint8_t> compressed);

}  // namespace kelvarin::content
