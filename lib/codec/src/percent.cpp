/*
 * Decodes in a single pass, so decoded bytes are not looked at again: "%2541" gives "%41".
 */
#include "codec/percent.hpp"

#include "codec/hex.hpp"

namespace kelvarin::codec {

std::string percent_decode(std::string_view text, Plus plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text; a final "%4" is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // An escaped "%2B" does not reach this line, so it stays a plus.
        out.push_back(c == '+' && plus == Plus::space ? ' ' : c);
    }
    return out;
}

}  // namespace kelvarin::codec
