// The codecs against each other: Base64's check agrees with its decoder and
// canonical text round-trips; the UTF-8 validator gives one answer however
// the input is cut, and repair always yields valid text, unchanged when it
// already was; percent-decoding never grows its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "codec/percent.hpp"
#include "codec/utf8.hpp"

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvarin::codec;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto decoded = base64_decode(input);
    const auto decoded_size = base64_decoded_size(input);
    require(decoded.has_value() == decoded_size.has_value());
    if (decoded) require(decoded->size() == *decoded_size && base64_encode(*decoded) == input);
    const std::string encoded = base64_encode(input);
    require(encoded.size() == base64_encoded_length(size) && base64_decode(encoded) == input);

    const bool valid = is_valid_utf8(input);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Utf8Validator pieces;
    const bool fed = pieces.feed(input.substr(0, cut)) && pieces.feed(input.substr(cut));
    require((fed && pieces.complete()) == valid);
    const std::string repaired = to_valid_utf8(input);
    require(is_valid_utf8(repaired));
    if (valid) require(repaired == input);

    require(percent_decode(input).size() <= size && percent_decode(input, Plus::space).size() <= size);
    require(hex_encode(input).size() == 2 * size);
    return 0;
}
