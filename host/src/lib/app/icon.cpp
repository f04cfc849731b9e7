#include <algorithm>
#include <cmath>

#include "app/context.hpp"
#include "app/icon_data.hpp"

namespace kelvarin::app {
namespace {

// A stand-in used only when the build carried no icon file: a filled disc in
// the app's accent colour on a transparent background.
Icon placeholder_icon() {
    Icon icon;
    icon.rgba.resize(static_cast<std::size_t>(icon.width * icon.height * 4));
    const double centre = (icon.width - 1) / 2.0;
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            const double alpha = std::clamp(46.0 - d, 0.0, 1.0);
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * icon.width + x) * 4)];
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
    if (data.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return placeholder_icon();
    icon.rgba.assign(data.begin(), data.end());
    return icon;
}

}  // namespace kelvarin::app
