/*
 * Decides whether a request's Origin is on the configured list. Patterns and incoming origins go
 * through the same split into a lower-case scheme and host plus a port, so the two can be compared
 * as plain strings. Patterns are split once, in the constructor, and allows() only reads them
 * afterwards.
 */
#include "origin_policy.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace kelvarin::relay {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Five digits are enough for a port; an empty text fails, so callers test for a missing port
// separately.
bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

struct Split {
    std::string scheme_host;
    std::string port;
};

// Splits "scheme://host[:port]"; a bracketed IPv6 host keeps its colons.
std::optional<Split> split_origin(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    const std::string_view scheme = origin.substr(0, sep);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    std::string_view rest = origin.substr(sep + 3);
    // An origin has no path, query, fragment or user part, so text with any of their marks is
    // refused rather than trimmed.
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return std::nullopt;
    std::string_view port;
    std::size_t host_end = rest.size();
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:80" the bracket closes at 4, so the host ends at 5, where only a colon may
        // follow, and the port is "80".
        host_end = close + 1;
        if (host_end < rest.size()) {
            if (rest[host_end] != ':') return std::nullopt;
            port = rest.substr(host_end + 1);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host_end = colon;
        port = rest.substr(colon + 1);
    }
    if (host_end == 0) return std::nullopt;
    return Split{lower(origin.substr(0, sep + 3 + host_end)), std::string(port)};
}

}  // namespace

OriginPolicy::OriginPolicy(const std::vector<std::string>& patterns) {
    for (const auto& text : patterns) {
        const auto split = split_origin(text);
        // Only patterns may use "*" as the port. A lone "*" has no "://", so it throws too.
        if (!split || (!split->port.empty() && split->port != "*" && !all_digits(split->port)))
            throw std::invalid_argument("not an origin: " + text);
        patterns_.push_back(Pattern{split->scheme_host, split->port});
    }
}

std::vector<std::string> OriginPolicy::default_patterns() {
    return {"kelvarin://app", "http://localhost:*", "http://127.0.0.1:*"};
}

bool OriginPolicy::allows(std::string_view origin) const {
    const auto split = split_origin(origin);
    // An Origin of "null", which browsers send for opaque origins, fails to split and is refused.
    // A literal "*" port is refused as well, so a client cannot present a pattern as its origin.
    if (!split || (!split->port.empty() && !all_digits(split->port))) return false;
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& p) {
        if (p.scheme_host != split->scheme_host) return false;
        if (p.port == "*") return true;
        return p.port == split->port;
    });
}

}  // namespace kelvarin::relay
