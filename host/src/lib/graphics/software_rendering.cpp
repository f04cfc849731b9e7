#include "graphics/software_rendering.hpp"

namespace kelvarin::graphics {

void apply_software_rendering_defaults(const Environment& env) {
    for (const StartupDefault& d : kSoftwareRenderingDefaults) {
        // An empty value counts as set: the user chose it.
        if (!env.get(d.name)) env.set(d.name, d.value);
    }
}

}  // namespace kelvarin::graphics
