#pragma once
// The --allowed-origin values. The server does the matching; these checks
// make a mistyped pattern stop the start instead of silently matching nothing.
// A pattern is "scheme://host", "scheme://host:port", "scheme://host:*" (any
// port or none) or "*" (every origin).
#include <string>
#include <vector>

namespace kelvarin::relay {

// The app's own origin and the local development origins.
std::vector<std::string> default_origin_patterns();

bool is_origin_pattern(const std::string& pattern);

}  // namespace kelvarin::relay
