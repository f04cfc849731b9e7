#pragma once
// The decoder for the compression the embedded assets were stored with. The
// build picks one: Brotli where libbrotlidec exists, zlib for the Windows
// cross build (Debian has no MinGW build of Brotli, and Windows has no Brotli
// decoder of its own). tools/build-content.mjs compresses to match.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarin::content {

// nullopt when the stored bytes are corrupt or truncated.
std::optional<std::vector<std::uint8_t>> decode_asset(std::span<const std::uint8_t> stored);

}  // namespace kelvarin::content
