#include <algorithm>
#include <cmath>

#include "app/context.hpp"
#include "app/icon_data.hpp"

namespace kelvarin::app {
namespace {

// Sizes and positions are ints for GDK; the buffer counts in size_t.
std::size_t count(int value) { return static_cast<std::size_t>(value); }

std::size_t rgba_size(const Icon& icon) { return count(icon.width) * count(icon.height) * 4; }

// A stand-in used only when the build carried no icon file: a filled disc in
// the app's accent colour on a transparent background.
Icon placeholder_icon() {
    Icon icon;
    icon.rgba.resize(rgba_size(icon));
    const double centre = (icon.width - 1) / 2.0;
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            const double alpha = std::clamp(46.0 - d, 0.0, 1.0);
            std::uint8_t* px = &icon.rgba[(count(y) * count(icon.width) + count(x)) * 4];
            px[0] = 0x2b;
            px[1] = 0x6c;
            px[2] = 0xb0;
            px[3] = static_cast<std::uint8_t>(alpha * 255);
        }
    }
    return icon;
}

}  // namespace

Icon application_icon() {
    const std::span<const std::uint8_t> data = embedded_icon_rgba();
    Icon icon;
    if (data.size() != rgba_size(icon)) return placeholder_icon();
    icon.rgba.assign(data.begin(), data.end());
    return icon;
}

}  // namespace kelvarin::app
