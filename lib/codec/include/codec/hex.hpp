#pragma once
// Hexadecimal digits, as percent escapes and identifiers use them.
#include <string>
#include <string_view>

namespace kelvarin::codec {

// 0-15 for a hex digit of either case, -1 for anything else.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two lower-case digits per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace kelvarin::codec
