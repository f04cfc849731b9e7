#pragma once
// The web view paints without GPU compositing (its settings say so), but
// GDK and WebKit still probe OpenGL/EGL at start-up unless told otherwise:
// on a machine with only Mesa's software driver that loads LLVM into the
// host and costs about a tenth of a second before the page can load. These
// defaults skip the probes; a value the user set is left as it is.
#include <string>
#include <vector>

#include "graphics/workaround.hpp"

namespace kelvarin::graphics {

struct StartupDefault {
    const char* name;
    const char* value;
};

// GDK: no GL context for the window (GTK3 draws it with cairo anyway).
// WebKit: no compositing mode, the process-wide form of the web view's
// "never" hardware-acceleration policy.
inline constexpr StartupDefault kSoftwareRenderingDefaults[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
};

// Sets each default that is unset and returns the names it set, so that
// programs the host starts for the user (the default browser of a link) can
// run without them. Call before any thread exists.
std::vector<std::string> apply_software_rendering_defaults(const Environment& env);

}  // namespace kelvarin::graphics
