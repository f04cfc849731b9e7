/*
 * Packs a send time into 16 Base64 characters, reads it back on receipt, and turns latencies into
 * histogram figures. stamp_header and read_stamp must agree on byte order and marker. bucket_of
 * and bucket_value mirror each other, so a change to one needs the other; quantile answers with
 * bucket middles, not exact samples.
 */
#include "latency.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "codec/base64.hpp"

namespace loadgen {
namespace {

constexpr std::uint32_t kMarker = 0x4b4c4247;
// A multiple of 3, so the Base64 is exactly 16 characters without padding and more Base64 can
// follow directly.
constexpr std::size_t kHeaderBytes = 12;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The middle of a histogram bucket, in microseconds.
double bucket_value(int index) {
    // Undoes bucket_of: 100 us has index 82, which gives e = 6, sub = 18 and low = 100. That
    // bucket holds 100 and 101, and the answer is 101.
    if (index < 64) return index;
    const int e = (index - 64) / 32 + 6;
    const int sub = (index - 64) % 32;
    const double low = std::ldexp(32 + sub, e - 5);
    return low + std::ldexp(0.5, e - 5);
}

}  // namespace

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string stamp_header(std::uint64_t ns) {
    std::array<char, kHeaderBytes> raw{};
    // Big-endian: the time in bytes 0-7, the marker in 8-11.
    for (std::size_t i = 0; i < 8; ++i) raw[i] = static_cast<char>(ns >> (56 - 8 * i));
    for (std::size_t i = 0; i < 4; ++i) raw[8 + i] = static_cast<char>(kMarker >> (24 - 8 * i));
    return kelvarin::codec::base64_encode(std::string_view(raw.data(), raw.size()));
}

// Decoded here rather than by the codec library: this runs for every
// delivery, and its canonical-form checks (and the string it returns) cost
// a quarter more than these 16 characters need.
std::optional<std::uint64_t> read_stamp(std::string_view b64) {
    if (b64.size() < 16) return std::nullopt;
    std::array<unsigned char, kHeaderBytes> raw{};
    for (std::size_t g = 0; g < 4; ++g) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = base64_value(b64[g * 4 + k]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        raw[g * 3] = static_cast<unsigned char>(v >> 16);
        raw[g * 3 + 1] = static_cast<unsigned char>(v >> 8);
        raw[g * 3 + 2] = static_cast<unsigned char>(v);
    }
    std::uint32_t marker = 0;
    for (std::size_t i = 8; i < kHeaderBytes; ++i) marker = (marker << 8) | raw[i];
    if (marker != kMarker) return std::nullopt;
    std::uint64_t ns = 0;
    for (std::size_t i = 0; i < 8; ++i) ns = (ns << 8) | raw[i];
    return ns;
}

int bucket_of(std::uint64_t us) {
    if (us < 64) return static_cast<int>(us);
    const int e = 63 - std::countl_zero(us);
    // For 1000 us, e is 9 and 1000 >> 4 is 62, so the index is 64 + 96 + 30 = 190. Times from 2^46
    // us up share the last bucket.
    const int index = 64 + (e - 6) * 32 + static_cast<int>((us >> (e - 5)) - 32);
    return std::min(index, kBuckets - 1);
}

double Histogram::quantile(double q) const {
    if (total == 0) return kNaN;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += counts[static_cast<std::size_t>(i)];
        // The rank is at least 1, or q = 0 would stop at the first bucket even when it is empty.
        // The median of 5 samples has rank 3.
        if (seen >= std::max<std::uint64_t>(rank, 1)) return bucket_value(i);
    }
    return bucket_value(kBuckets - 1);
}

}  // namespace loadgen
