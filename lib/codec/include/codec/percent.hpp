#pragma once
// Percent-decoding (RFC 3986 section 2.1). A "%" not followed by two hex
// digits stays as it is: a request is read as sent rather than refused.
#include <string>
#include <string_view>

namespace kelvarin::codec {

// Query strings (application/x-www-form-urlencoded) spell a space "+";
// paths do not.
enum class Plus { literal, space };

// The decoded bytes; they need not be UTF-8.
std::string percent_decode(std::string_view text, Plus plus = Plus::literal);

}  // namespace kelvarin::codec
