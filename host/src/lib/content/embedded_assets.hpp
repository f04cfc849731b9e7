#pragma once
// The interface content compiled into the binary: every asset compressed with
// the build's codec (content/asset_decode.hpp), looked up by its key
// ("/index.html", "/main.js", ...). The table itself is generated at build
// time by tools/build-content.mjs.
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarin::content {

struct EmbeddedAsset {
    std::string_view key;                      // always begins with "/"
    std::span<const std::uint8_t> compressed;  // decoded by decode_asset
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace kelvarin::content
