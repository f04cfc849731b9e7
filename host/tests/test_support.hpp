/*
 * The file helpers work on raw bytes, so tests can compare exact file content, and the clock moves
 * only when a test advances it.
 */
#pragma once
// Shared helpers for the host's core tests: a private temp directory, file
// helpers and a clock the test moves by hand.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/clock.hpp"

namespace kelvarin::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-host-test-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, which is why the pattern is a
        // mutable string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;  // one owner removes it
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes can be read back on
    // return.
    std::ofstream(file, std::ios::binary) << bytes;
}

class ManualClock final : public store::Clock {
public:
    time_point now() const override { return time_point(std::chrono::milliseconds(now_ms_.load())); }
    void advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

private:
    // Atomic, so another thread may read the time while the test advances it.
    std::atomic<long long> now_ms_{1'000'000};
};

}  // namespace kelvarin::testing
