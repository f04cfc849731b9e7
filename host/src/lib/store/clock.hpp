#pragma once
#include <chrono>

namespace kelvarin::store {

// The store's notion of "now", injectable so the write delay can be tested
// without sleeping.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace kelvarin::store
