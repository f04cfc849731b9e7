#pragma once
// The web view paints without GPU compositing (its settings say so), but
// GDK and WebKit still probe OpenGL/EGL at start-up unless told otherwise:
// on a machine with only Mesa's software driver each probe loads LLVM into
// the process, which costs about a tenth of a second before the page can
// load and 20-50 MB of the host's memory. These defaults skip the host's
// probes (WebKit's web process still sets up EGL for itself); a value the
// user set is left as it is.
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
// "never" hardware-acceleration policy; and no DMA-BUF renderer, so the
// web process hands its software-painted frames over in shared memory and
// the host never sets up EGL to receive GPU buffers.
inline constexpr StartupDefault kSoftwareRenderingDefaults[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {kDmabufVariable, "1"},
};

// Without a DMA-BUF renderer no GPU buffers pass between the processes, so
// the DRM render node WebKit passes to the web process goes unused; yet
// unless one is named here WebKit initialises EGL in the host only to look
// it up. The name given is no device at all, so nothing opens it.
inline constexpr const char* kRenderNodeVariable = "WEBKIT_WEB_RENDER_DEVICE_FILE";
inline constexpr const char* kNoRenderNode = "/dev/null/no-render-node";

// Sets each default that is unset, then the render node when the DMA-BUF
// renderer ends up off (by these defaults, the user or the graphics
// work-around) and the user named none. Returns the names it set, so that
// programs the host starts for the user (the default browser of a link) can
// run without them. Call before any thread exists.
std::vector<std::string> apply_software_rendering_defaults(const Environment& env);

}  // namespace kelvarin::graphics
