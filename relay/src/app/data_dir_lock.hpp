#pragma once
// One relay per data directory: two processes on one SQLite database would
// each number a room's messages from their own counter and hand out the
// same message number twice. The relay holds an exclusive lock on
// DIR/relay.lock for its whole life; the kernel drops it when the process
// ends, however it ends, so a crash leaves nothing to clean up.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvarin::relay {

class DataDirLockError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DataDirLock {
public:
    static constexpr const char* kFileName = "relay.lock";

    // Creates the directory (mode 0700) when missing, then takes the lock
    // without waiting. Throws DataDirLockError naming the holder's PID when
    // another process has it, or the cause when the file cannot be used.
    explicit DataDirLock(const std::filesystem::path& data_dir);
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kelvarin::relay
