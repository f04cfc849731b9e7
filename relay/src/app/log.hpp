#pragma once
// Operator log lines on stderr. Callers pass only texts of the relay's own
// making: nothing a client sent (payloads, room IDs, passwords, keys).
#include <string_view>

namespace kelvarin::relay {

void log_line(std::string_view text);

}  // namespace kelvarin::relay
