/*
 * Implements the token bucket and the per-address failure count. Callers pass in the current time,
 * so neither class reads a clock. The bucket refills lazily inside take() and has no lock, whereas
 * the failure limiter guards its table with a mutex.
 */
#include "rate_limit.hpp"

#include <algorithm>

namespace kelvarin::relay {

// A burst below 1 would keep the bucket from ever holding the whole token that take() needs.
TokenBucket::TokenBucket(double rate, double burst, Clock::time_point now)
    : rate_(rate), burst_(std::max(burst, 1.0)), tokens_(burst_), last_(now) {}

bool TokenBucket::take(Clock::time_point now) {
    if (rate_ <= 0) return true;  // unlimited
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed > 0) {
        // Fractions are kept even when the call is refused: at 2 tokens a second, an empty bucket
        // has 0.5 after 250 ms and refuses, then reaches 1.0 after another 250 ms and allows.
        tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
        last_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

FailureLimiter::FailureLimiter(std::size_t max_failures, std::chrono::seconds window, std::size_t max_addresses)
    : max_failures_(max_failures), window_(window), max_addresses_(max_addresses) {}

// Relies on times being appended in order, oldest in front. A failure exactly one window old no
// longer counts.
void FailureLimiter::drop_old(std::deque<Clock::time_point>& times, Clock::time_point now) const {
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool FailureLimiter::blocked(const std::string& address, Clock::time_point now) {
    if (max_failures_ == 0) return false;
    std::lock_guard lock(mutex_);
    const auto it = failures_.find(address);
    if (it == failures_.end()) return false;
    // May leave an empty entry in the table; prune() or the sweep in record_failure() removes it.
    drop_old(it->second, now);
    return it->second.size() >= max_failures_;
}

void FailureLimiter::record_failure(const std::string& address, Clock::time_point now) {
    if (max_failures_ == 0) return;
    std::lock_guard lock(mutex_);
    // An address already in the table needs no new entry, so it skips the sweep.
    if (failures_.size() >= max_addresses_ && !failures_.contains(address)) {
        // Under a flood of addresses, forget the stale ones first; if all are
        // fresh, start over rather than grow without bound.
        for (auto it = failures_.begin(); it != failures_.end();) {
            drop_old(it->second, now);
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
        if (failures_.size() >= max_addresses_) failures_.clear();
    }
    auto& times = failures_[address];
    drop_old(times, now);
    times.push_back(now);
    // Only the newest max_failures_ times matter. With a limit of 3 and a 60 s window, failures at
    // 0, 10 and 20 s block until 60 s; one more at 30 s pushes out the first and extends the block
    // to 70 s.
    if (times.size() > max_failures_) times.pop_front();
}

void FailureLimiter::prune(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = failures_.begin(); it != failures_.end();) {
        drop_old(it->second, now);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

}  // namespace kelvarin::relay
