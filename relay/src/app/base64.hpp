#pragma once
// Standard Base64 (RFC 4648 section 4, padded). Decoding here is strict: only
// the canonical text of some bytes is accepted, so a field has exactly one
// spelling and the relay never forwards something a client would reject.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::relay {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical Base64
// (wrong length, stray or URL-safe characters, misplaced padding, non-zero
// leftover bits, white space).
std::optional<std::string> base64_decode_canonical(std::string_view text);
// How many bytes `text` decodes to, or nothing when it is not canonical
// Base64: the same check without making the bytes.
std::optional<std::size_t> base64_canonical_size(std::string_view text);

// Bytes that canonical Base64 of `text` length can carry at most.
constexpr std::size_t base64_length_for(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace kelvarin::relay
