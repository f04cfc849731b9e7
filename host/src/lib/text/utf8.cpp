/*
 * Decodes percent escapes, leaving plus signs literal, then repairs the bytes into valid UTF-8.
 */
#include "text/utf8.hpp"

#include "codec/percent.hpp"

namespace kelvarin::text {

std::string percent_decode_lossy(std::string_view text) {
    return codec::to_valid_utf8(codec::percent_decode(text, codec::Plus::literal));
}

}  // namespace kelvarin::text
