#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::protection {

std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padded, no whitespace.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvarin::protection
