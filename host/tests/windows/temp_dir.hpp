/*
 * Makes a freshly named directory under the system's temporary folder when constructed and deletes
 * it with its contents when destroyed, so the directory lives as long as the object. Copying is
 * disabled because two owners would delete the same path.
 */
#pragma once
// A private temporary directory for the Windows-side tests (the shared test
// helpers use POSIX calls).
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kelvarin::testing {

class WindowsTempDir {
public:
    WindowsTempDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() /
                ("kelvarin-windows-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random()));
            std::error_code ec;
            // False also when the name already exists, so a directory left by someone else is not
            // adopted; the next attempt draws a new number.
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary directory");
    }
    ~WindowsTempDir() {
        std::error_code ec;
        // With an error_code, a file that cannot be deleted does not throw out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    WindowsTempDir(const WindowsTempDir&) = delete;
    WindowsTempDir& operator=(const WindowsTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelvarin::testing
