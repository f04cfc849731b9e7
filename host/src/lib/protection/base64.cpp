/*
 * Converts between bytes and padded Base64 text by way of a 24-bit number that holds either three
 * bytes or four 6-bit values. One alphabet string serves both directions: encoding indexes it,
 * decoding searches it.
 */
#include "protection/base64.hpp"

#include <array>
#include <cstdint>

namespace kelvarin::protection {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign is not in the alphabet, so it gives -1 like any foreign character.
int value_of(char c) {
    const std::size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts stop bytes above 127 from being sign-extended into the other bits. "Man"
        // becomes 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes remain, and the missing ones count as zero: "M" gives "TQ==" and "Ma"
        // gives "TWE=".
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding is accepted only in the last two places of the last group; elsewhere "="
            // falls through and is rejected.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
                v[static_cast<std::size_t>(k)] = 0;
                continue;
            }
            // A character after padding, as in "TQ=u", is an error.
            if (padding > 0) return std::nullopt;
            v[static_cast<std::size_t>(k)] = value_of(c);
            if (v[static_cast<std::size_t>(k)] < 0) return std::nullopt;
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xFF);
        // Each padding sign drops one byte: "TQ==" gives 0x4D0000, and only "M" is written.
        if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace kelvarin::protection
