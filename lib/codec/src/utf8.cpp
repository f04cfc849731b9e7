/*
 * Validates UTF-8 with a state machine that keeps its place between calls, and repairs text by
 * measuring one sequence at a time. Repair runs the validator first and walks the sequences only
 * if that fails. The lead-byte ranges are written out in both sequence_length and feed, so a
 * change to one must be made in the other.
 */
#include "codec/utf8.hpp"

#include <cstring>

namespace kelvarin::codec {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of its
// maximal ill-formed subpart negated (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;  // overlong
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;  // UTF-16 surrogates
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;  // overlong
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;  // past U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(k);
        // The text ends inside the sequence: E2 82 at the end gives -2, one replacement for both
        // bytes.
        if (at >= s.size()) return -k;
        const std::uint8_t b = byte(at);
        // The offending byte is not counted, so scanning resumes at it: E2 41 gives -1 and the "A"
        // survives.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
    }
    return need + 1;
}

}  // namespace

bool Utf8Validator::feed(std::string_view bytes) {
    if (failed_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (need_ == 0) {
            // Chat text is mostly ASCII: skip it eight bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word = 0;
                // Copied because p need not be aligned for a 64-bit read.
                std::memcpy(&word, p, 8);
                // A set top bit in any of the eight bytes means non-ASCII; the byte-wise code
                // below then takes over.
                if (word & 0x8080808080808080ull) break;
                p += 8;
            }
            // The skip can stop exactly at the end, where there is no byte left to read.
            if (p == end) break;
            const unsigned char b = *p++;
            if (b < 0x80) continue;
            lo_ = 0x80;
            hi_ = 0xbf;
            if (b >= 0xc2 && b <= 0xdf) {
                need_ = 1;
            } else if (b >= 0xe0 && b <= 0xef) {
                need_ = 2;
                if (b == 0xe0)
                    lo_ = 0xa0;  // overlong
                else if (b == 0xed)
                    hi_ = 0x9f;  // UTF-16 surrogates
            } else if (b >= 0xf0 && b <= 0xf4) {
                need_ = 3;
                if (b == 0xf0)
                    lo_ = 0x90;  // overlong
                else if (b == 0xf4)
                    hi_ = 0x8f;  // past U+10FFFF
            } else {
                failed_ = true;
                return false;
            }
            continue;
        }
        const unsigned char b = *p++;
        if (b < lo_ || b > hi_) {
            failed_ = true;
            return false;
        }
        // A narrowed range holds only for the second byte of a sequence; later ones may be
        // anything from 0x80 to 0xBF.
        lo_ = 0x80;
        hi_ = 0xbf;
        --need_;
    }
    // Also true in the middle of a sequence, as the next piece may finish it; complete() tells the
    // two apart.
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Room for one bad byte growing into the three bytes of U+FFFD.
    out.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // n is at most -1 here, so the loop always moves on.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace kelvarin::codec
