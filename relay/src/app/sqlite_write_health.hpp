#pragma once
// Whether the database takes writes, as the latest write found. A full disk
// or a file-size limit fails every write until space is back: that is one
// turn for the operator to hear of, not one line per refused message, so
// only the first failure of a run and the first success after it are logged.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace kelvarin::relay {

class WriteHealth {
public:
    // `refused` writes (messages, room updates) failed with `why`.
    void failed(std::string_view why, std::uint64_t refused = 1);
    void succeeded();
    // Lock-free, for /healthz.
    bool writable() const { return writable_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;  // keeps the two lines of a run in order
    std::atomic<bool> writable_{true};
    std::uint64_t refused_ = 0;  // in the current run of failures
};

}  // namespace kelvarin::relay
