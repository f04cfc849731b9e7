#pragma once
// Two limits: a token bucket for each connection's event rate, and a count of
// failed password attempts per client address within a sliding window.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvarin::relay {

using Clock = std::chrono::steady_clock;

class TokenBucket {
public:
    // `rate` tokens per second, at most `burst` saved up; starts full.
    TokenBucket(double rate, double burst, Clock::time_point now);
    bool take(Clock::time_point now);

private:
    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

class FailureLimiter {
public:
    FailureLimiter(std::size_t max_failures, std::chrono::seconds window, std::size_t max_addresses = 100000);

    // True while `address` has used up its failures in the window.
    bool blocked(const std::string& address, Clock::time_point now);
    void record_failure(const std::string& address, Clock::time_point now);
    // Forgets addresses whose failures have all left the window.
    void prune(Clock::time_point now);

private:
    void drop_old(std::deque<Clock::time_point>& times, Clock::time_point now) const;

    std::size_t max_failures_;
    std::chrono::seconds window_;
    std::size_t max_addresses_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace kelvarin::relay
