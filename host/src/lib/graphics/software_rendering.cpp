#include "graphics/software_rendering.hpp"

namespace kelvarin::graphics {
namespace {

// WebKit's own reading of the variable: set to anything but "0".
bool dmabuf_renderer_disabled(const Environment& env) {
    const std::optional<std::string> value = env.get(kDmabufVariable);
    return value && *value != "0";
}

}  // namespace

std::vector<std::string> apply_software_rendering_defaults(const Environment& env) {
    std::vector<std::string> applied;
    const auto fill = [&](const char* name, const char* value) {
        // An empty value counts as set: the user chose it.
        if (env.get(name)) return;
        env.set(name, value);
        applied.emplace_back(name);
    };
    for (const StartupDefault& d : kSoftwareRenderingDefaults) fill(d.name, d.value);
    // With the DMA-BUF renderer on (the user's "0") WebKit needs the real node.
    if (dmabuf_renderer_disabled(env)) fill(kRenderNodeVariable, kNoRenderNode);
    return applied;
}

}  // namespace kelvarin::graphics
