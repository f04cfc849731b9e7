#pragma once
#include <cstdint>
#include <span>

namespace kelvarin::app {
// The bytes of host/icons/icon-96.rgba as the build found them (possibly none).
std::span<const std::uint8_t> embedded_icon_rgba();
}  // namespace kelvarin::app
