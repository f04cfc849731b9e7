/*
 * Sets one environment variable when the session variable and the driver's version file both give
 * the expected answer. The decision touches the process only through the two injected accessors,
 * and the factory functions at the end supply the pair backed by the real environment and file
 * system.
 */
#include "graphics/workaround.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "text/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvarin::graphics {

bool apply_graphics_workaround(const Environment& env, const FileReader& read_file) {
    const std::optional<std::string> session = env.get(kSessionTypeVariable);
    // The comparison is exact, so an unset or differently spelled value ends here, before the
    // driver file is read.
    if (!session || !text::is_valid_utf8(*session) || *session != "wayland") return false;

    const std::optional<std::string> version = read_file(kNvidiaVersionFile);
    if (!version || !text::is_valid_utf8(*version)) return false;
    if (version->find("NVIDIA") == std::string::npos) return false;

    env.set(kDmabufVariable, "1");
    return true;
}

Environment process_environment() {
    return Environment{
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            // Keeps an unset variable distinct from one set to an empty string.
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [](const char* name, const char* value) {
#ifdef _WIN32
            _putenv_s(name, value);
#else
            // Only at start-up, before any other thread exists.
            setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
#endif
        },
    };
}

FileReader file_system_reader() {
    return [](const char* path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream content;
        // Copies until end of file, so no size is needed beforehand; files under /proc report a
        // size of zero.
        content << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(content).str();
    };
}

}  // namespace kelvarin::graphics
