#pragma once
// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF) and repair.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::codec {

// Can be fed a text piece by piece, so a fragmented WebSocket message is
// refused at its first bad byte rather than at its end.
class Utf8Validator {
public:
    // False once the bytes so far cannot begin valid UTF-8; stays false.
    bool feed(std::string_view bytes);
    // True when everything fed is valid and no sequence is cut off.
    bool complete() const { return !failed_ && need_ == 0; }
    void reset() { *this = Utf8Validator(); }

private:
    std::uint8_t need_ = 0;  // continuation bytes still expected
    // The allowed range of the next continuation byte: narrower after the
    // lead bytes whose second byte decides overlong/surrogate/out-of-range.
    std::uint8_t lo_ = 0x80;
    std::uint8_t hi_ = 0xbf;
    bool failed_ = false;
};

inline bool is_valid_utf8(std::string_view bytes) {
    Utf8Validator v;
    return v.feed(bytes) && v.complete();
}

// Replaces every ill-formed sequence with U+FFFD (one per maximal subpart, as
// the Unicode standard recommends), leaving well-formed text unchanged.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace kelvarin::codec
