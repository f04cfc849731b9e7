#pragma once
// Delivery latency: every ciphertext carries its send time on the monotonic
// clock, which each receiver reads back into a histogram.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// A figure that could not be measured.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t now_ns();

// The 12-byte header at the front of every ciphertext: send time in
// monotonic nanoseconds and a marker, as the first 16 Base64 characters.
std::string stamp_header(std::uint64_t ns);
// The send time of a ciphertext whose Base64 starts at `b64`; nothing when
// it carries no header of ours.
std::optional<std::uint64_t> read_stamp(std::string_view b64);

// Log-linear latency histogram in microseconds: exact below 64 us, then 32
// sub-buckets per power of two (about 3 % resolution).
constexpr int kBuckets = 64 + 40 * 32;

int bucket_of(std::uint64_t us);

struct Histogram {
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    double max = 0;
    double quantile(double q) const;
};

}  // namespace loadgen
