#include "codec/base64.hpp"

#include <array>
#include <cstdint>

namespace kelvarin::codec {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character, -1 (top bit set) for those outside the alphabet.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

std::uint32_t byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(base64_encoded_length(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = byte_at(bytes, i) << 16;
        if (rest == 2) v |= byte_at(bytes, i + 1) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;
    // A character outside the alphabet sets the top bit; four at a time, as
    // ciphertexts are long and this runs for every message relayed.
    const auto entry = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<std::uint8_t>(kReverse[static_cast<unsigned char>(text[i])]));
    };
    unsigned seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= data_chars; i += 4) seen |= entry(i) | entry(i + 1) | entry(i + 2) | entry(i + 3);
    for (; i < data_chars; ++i) seen |= entry(i);
    if (seen & 0x80) return std::nullopt;  // includes '=' before the end
    // Leftover bits that make no whole byte (2 after one padding character,
    // 4 after two) must be zero, or two texts would decode to the same bytes.
    if (padding > 0) {
        const unsigned last = entry(data_chars - 1);  // in the alphabet: checked above
        if ((last & (padding == 1 ? 0x3u : 0xFu)) != 0) return std::nullopt;
    }
    return text.size() / 4 * 3 - padding;
}

std::optional<std::string> base64_decode(std::string_view text) {
    const auto size = base64_decoded_size(text);
    if (!size) return std::nullopt;
    // Checked above: only the padding is outside the alphabet, and it counts 0.
    const auto value = [&](std::size_t i) {
        const std::int8_t v = kReverse[static_cast<unsigned char>(text[i])];
        return v < 0 ? 0u : static_cast<std::uint32_t>(v);
    };
    std::string out(*size, '\0');
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::uint32_t n = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
        out[o++] = static_cast<char>((n >> 16) & 0xFF);
        if (o < out.size()) out[o++] = static_cast<char>((n >> 8) & 0xFF);
        if (o < out.size()) out[o++] = static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace kelvarin::codec
