/*
 * Writes each byte as two digits, high half first: 0x4F becomes "4f".
 */
#include "codec/hex.hpp"

namespace kelvarin::codec {

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, 0xE9 would otherwise shift to a negative index.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace kelvarin::codec
