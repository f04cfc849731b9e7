#pragma once
// Lets a repeated condition (accept failing, a limit reached) be reported at
// most once per interval, however often it happens, with the count of the
// times in between, so a flood of failures cannot flood the log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvarin::sio {

class NoticeGate {
public:
    explicit NoticeGate(std::chrono::milliseconds interval) : interval_(interval.count()) {}

    // Counts one occurrence; returns how many there were since the last
    // report when this one is to be reported, else nothing. Thread-safe.
    std::optional<std::uint64_t> occurred(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        const std::uint64_t count = pending_.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        std::int64_t last = last_.load(std::memory_order_relaxed);
        if (last != kNever && at - last < interval_) return std::nullopt;
        if (!last_.compare_exchange_strong(last, at, std::memory_order_relaxed)) return std::nullopt;
        pending_.fetch_sub(count, std::memory_order_relaxed);
        return count;
    }

private:
    static constexpr std::int64_t kNever = INT64_MIN;
    const std::int64_t interval_;
    std::atomic<std::int64_t> last_{kNever};
    std::atomic<std::uint64_t> pending_{0};
};

}  // namespace kelvarin::sio
