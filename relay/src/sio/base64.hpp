#pragma once
// Standard Base64 (RFC 4648 section 4, padded), as Engine.IO polling uses for
// binary packets.
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::sio {

std::string base64_encode(std::string_view bytes);
// nullopt unless `text` is canonical padded Base64 (no whitespace, zero pad bits).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvarin::sio
