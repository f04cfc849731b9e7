#pragma once
// Which host operations the page may call, from where, and with which URLs.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::permissions {

// Where a bridge call came from, as the native side observed it.
struct Caller {
    std::string origin;        // e.g. "kelvarin://app"
    std::string window_label;  // e.g. "main"
};

// "*" matches any run of characters (including none); everything else is literal.
bool glob_match(std::string_view pattern, std::string_view text);

std::string not_allowed_error(std::string_view command);  // "Command <c> not allowed by ACL"
std::string url_not_allowed_error(std::string_view url);  // "Not allowed to open url <u>"

inline constexpr std::string_view kOpenUrlCommand = "opener.open_url";

class PermissionSet {
public:
    PermissionSet(std::string origin, std::string window_label, std::set<std::string, std::less<>> commands,
                  std::vector<std::string> open_url_patterns);

    // The application's one grant: the window `main` on the app's own origin.
    static PermissionSet application_default(std::string origin);

    // nullopt when the call may go ahead, otherwise the error text for the page.
    // `url` is the address of an open-url call (ignored for other commands).
    std::optional<std::string> check(const Caller& caller, std::string_view command,
                                     std::optional<std::string_view> url = std::nullopt) const;

    bool grants(std::string_view command) const { return commands_.contains(command); }
    const std::vector<std::string>& open_url_patterns() const { return open_url_patterns_; }

private:
    std::string origin_;
    std::string window_label_;
    std::set<std::string, std::less<>> commands_;
    std::vector<std::string> open_url_patterns_;
};

}  // namespace kelvarin::permissions
