/*
 * Turns bytes into padded Base64 and back, accepting only the one spelling the encoder would
 * produce. Both directions rest on the same alphabet, the decoder through a reverse table built
 * from it at compile time. Decoding first runs the size check, which does all the validation, so
 * the decoding loop can look characters up without testing them.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace kelvarin::relay {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries not in the alphabet, '=' among them, stay -1; the others hold 0 to 63.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve(base64_length_for(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero, so "f" gives 25 and 32, "Zg", and the padding fills the
        // group.
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::size_t> base64_canonical_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;
    // A character outside the alphabet (its entry is -1) sets the top bit;
    // four at a time, as ciphertexts are long.
    const auto entry = [&](std::size_t i) {
        return static_cast<std::uint8_t>(kReverse[static_cast<unsigned char>(text[i])]);
    };
    std::uint8_t seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= data_chars; i += 4) seen |= entry(i) | entry(i + 1) | entry(i + 2) | entry(i + 3);
    for (; i < data_chars; ++i) seen |= entry(i);
    if (seen & 0x80) return std::nullopt;  // includes '=' before the end
    // Leftover bits that make no whole byte (2 after one padding character,
    // 4 after two) must be zero, or two texts would decode to the same bytes.
    if (padding > 0) {
        // Padding implies at least four characters, so this index is valid. In "Zh==" the last
        // value is 33, whose low four bits are 1, so it is refused; "Zg==" ends in 32 and passes.
        const auto last = static_cast<std::uint32_t>(kReverse[static_cast<unsigned char>(text[data_chars - 1])]);
        if ((last & (padding == 1 ? 0x3u : 0xFu)) != 0) return std::nullopt;
    }
    return text.size() / 4 * 3 - padding;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
    const auto size = base64_canonical_size(text);
    if (!size) return std::nullopt;
    const std::size_t padding = text.size() / 4 * 3 - *size;
    std::string out;
    out.reserve(*size);
    // Old bits are never cleared: they shift out at the top, and the mask below picks the newest
    // whole byte. For "Zg==" the two values make 1632 in 12 bits, and shifting by 4 gives 102,
    // "f". The bits left at the end were already checked to be zero.
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        acc = (acc << 6) | static_cast<std::uint32_t>(kReverse[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace kelvarin::relay
