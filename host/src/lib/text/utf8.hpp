#pragma once
// The host's text checks: the shared UTF-8 codec, and the percent-decoding
// used for content paths.
#include <string>
#include <string_view>

#include "codec/utf8.hpp"

namespace kelvarin::text {

using codec::is_valid_utf8;
using codec::to_valid_utf8;

// Percent-decodes `text` ("%6D" -> "m"); a "%" not followed by two hex digits
// stays as it is. The decoded bytes are then made valid UTF-8.
std::string percent_decode_lossy(std::string_view text);

}  // namespace kelvarin::text
