#include "graphics/software_rendering.hpp"

namespace kelvarin::graphics {

std::vector<std::string> apply_software_rendering_defaults(const Environment& env) {
    std::vector<std::string> applied;
    for (const StartupDefault& d : kSoftwareRenderingDefaults) {
        // An empty value counts as set: the user chose it.
        if (env.get(d.name)) continue;
        env.set(d.name, d.value);
        applied.emplace_back(d.name);
    }
    return applied;
}

}  // namespace kelvarin::graphics
