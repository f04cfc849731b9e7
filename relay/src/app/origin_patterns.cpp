/*
 * Checks the spelling of allowed-origin patterns and supplies the default ones; it matches no
 * origins itself. A pattern is cut at "://" and then at the port's colon, and each piece is tested
 * against the characters it may hold.
 */
#include "origin_patterns.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kelvarin::relay {
namespace {

bool is_port(std::string_view text) {
    return text == "*" || (!text.empty() && text.size() <= 5 &&
                           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }));
}

bool is_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        return host.size() > 2 && host.back() == ']' &&
               std::all_of(host.begin() + 1, host.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    }
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::vector<std::string> default_origin_patterns() {
    // The desktop app's page on Linux and on Windows (where the web view serves
    // it from a localhost name), then development pages.
    return {"kelvarin://app", "http://kelvarin.localhost", "http://localhost:*", "http://127.0.0.1:*"};
}

bool is_origin_pattern(const std::string& pattern) {
    if (pattern == "*") return true;
    const auto sep = pattern.find("://");
    // Refusing an empty scheme here is also what makes scheme.front() below valid.
    if (sep == std::string::npos || sep == 0) return false;
    const std::string_view scheme(pattern.data(), sep);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return false;
    const std::string_view authority = std::string_view(pattern).substr(sep + 3);
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon starts a port only when it follows the closing bracket. In "[::1]" the last colon is
    // at 2, before the bracket at 4, so all of it is host; in "[::1]:80" it is at 5, which gives
    // host "[::1]" and port "80".
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
        return is_host(authority.substr(0, colon)) && is_port(authority.substr(colon + 1));
    return is_host(authority);
}

}  // namespace kelvarin::relay
