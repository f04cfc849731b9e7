#pragma once
// Turns off WebKit's DMA-BUF renderer on Wayland sessions with the NVIDIA
// driver, where it renders blank windows. Environment and file access are
// injected so the decision can be tested without touching the process.
#include <functional>
#include <optional>
#include <string>

namespace kelvarin::graphics {

struct Environment {
    // nullopt when the variable is unset.
    std::function<std::optional<std::string>(const char* name)> get;
    std::function<void(const char* name, const char* value)> set;
};

// Whole file content, or nullopt when it cannot be opened or read.
using FileReader = std::function<std::optional<std::string>(const char* path)>;

inline constexpr const char* kSessionTypeVariable = "XDG_SESSION_TYPE";
inline constexpr const char* kNvidiaVersionFile = "/proc/driver/nvidia/version";
inline constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Returns whether the variable was set. Never reports anything: every failure
// simply means "leave the environment alone".
bool apply_graphics_workaround(const Environment& env, const FileReader& read_file);

// The real process environment and file system.
Environment process_environment();
FileReader file_system_reader();

}  // namespace kelvarin::graphics
