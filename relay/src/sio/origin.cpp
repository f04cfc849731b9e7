/*
 * Turns the configured list of origins into entries and checks a request's origin against them one
 * by one. Entries and request origins go through the same split(), so both sides are lower-cased
 * and divided alike and plain string comparison is enough. An entry that does not parse is dropped
 * and matches nothing.
 */
#include "origin.hpp"

#include <algorithm>
#include <optional>

namespace kelvarin::sio {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

struct Parts {
    std::string scheme_host;
    std::string port;
};

// Splits "scheme://host[:port]"; an origin carries no path, user or query.
std::optional<Parts> split(std::string_view origin) {
    const auto sep = origin.find("://");
    // The "null" that browsers send for an opaque origin has no "://" and ends here.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view authority = origin.substr(sep + 3);
    if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // An IPv6 literal keeps its colons inside brackets.
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // In "[a::b]:80" the last colon follows the bracket, so the port is "80"; in "[a::b]" it sits
    // inside, so there is no port.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.empty() || port.empty()) return std::nullopt;
        if (port != "*" && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    }
    return Parts{lower(origin.substr(0, sep + 3)) + lower(host), std::string(port)};
}

}  // namespace

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed) {
    for (const auto& a : allowed) {
        if (a == "*") {
            entries_.push_back(Entry{{}, {}, true});
            continue;
        }
        if (auto parts = split(a))
            entries_.push_back(Entry{std::move(parts->scheme_host), std::move(parts->port), false});
    }
}

bool OriginPolicy::allows(std::string_view origin) const {
    const auto parts = split(origin);
    for (const auto& e : entries_) {
        if (e.any) return true;
        // An origin that does not parse is skipped, not refused outright, because a later "*"
        // entry may still allow it. A "*" port has a meaning in entries only.
        if (!parts || parts->port == "*") continue;
        if (e.scheme_host != parts->scheme_host) continue;
        if (e.port == "*" || e.port == parts->port) return true;
    }
    return false;
}

}  // namespace kelvarin::sio
