#pragma once
// UTF-8 checks and the percent-decoding used for content paths.
#include <string>
#include <string_view>

namespace kelvarin::text {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD (one per maximal subpart, as
// the Unicode standard recommends), leaving well-formed text unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Percent-decodes `text` ("%6D" -> "m"); a "%" not followed by two hex digits
// stays as it is. The decoded bytes are then made valid UTF-8.
std::string percent_decode_lossy(std::string_view text);

}  // namespace kelvarin::text
