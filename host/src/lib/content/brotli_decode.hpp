#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarin::content {

// Decodes a complete Brotli stream through fixed 4096-byte input and output
// buffers. nullopt when the stream is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed);

}  // namespace kelvarin::content
