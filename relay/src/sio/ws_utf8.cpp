/*
 * Checks that bytes arriving in pieces form valid UTF-8. A sequence may be split between two calls
 * of feed(), so need_, lo_ and hi_ carry the open sequence over, and failed_ makes a refusal
 * final. True means only that nothing has been wrong so far: a text that ends here is complete
 * only if need_ is 0 too.
 */
#include "ws_utf8.hpp"

#include <cstring>

namespace kelvarin::sio {

bool Utf8Validator::feed(std::string_view bytes) {
    if (failed_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (need_ == 0) {
            // Chat text is mostly ASCII: skip it eight bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                // One byte with its top bit set ends the skip; the bytes before it are then taken
                // singly.
                if (word & 0x8080808080808080ull) break;
                p += 8;
            }
            if (p == end) break;
            const unsigned char b = *p++;
            if (b < 0x80) continue;
            lo_ = 0x80;
            hi_ = 0xbf;
            if (b >= 0xc2 && b <= 0xdf) {
                need_ = 1;
            } else if (b >= 0xe0 && b <= 0xef) {
                need_ = 2;
                if (b == 0xe0) lo_ = 0xa0;       // overlong
                else if (b == 0xed) hi_ = 0x9f;  // UTF-16 surrogates
            } else if (b >= 0xf0 && b <= 0xf4) {
                need_ = 3;
                if (b == 0xf0) lo_ = 0x90;       // overlong
                else if (b == 0xf4) hi_ = 0x8f;  // past U+10FFFF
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
        // A narrowed range binds only the second byte: after E0 comes A0..BF, then plain 80..BF.
        lo_ = 0x80;
        hi_ = 0xbf;
        --need_;
    }
    return true;
}

}  // namespace kelvarin::sio
