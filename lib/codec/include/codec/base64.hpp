#pragma once
// Standard Base64 (RFC 4648 section 4, padded). Decoding is strict: only the
// canonical text of some bytes is accepted (no white space, no URL-safe
// characters, padding only at the end, zero bits under it), so a value has
// exactly one spelling and nothing is passed on that a peer would reject.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::codec {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical Base64.
std::optional<std::string> base64_decode(std::string_view text);

// How many bytes `text` decodes to, or nothing when it is not canonical
// Base64: the same check as base64_decode without making the bytes.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// Length of the Base64 text of `bytes` bytes.
constexpr std::size_t base64_encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace kelvarin::codec
