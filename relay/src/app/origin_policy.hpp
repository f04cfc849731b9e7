#pragma once
// Which browser Origins may talk to the relay. A pattern is an origin
// ("scheme://host" or "scheme://host:port"), optionally with ":*" for any port.
// CORS protects polling, but a WebSocket upgrade must be checked by the
// server itself, so both go through here.
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::relay {

class OriginPolicy {
public:
    // Throws std::invalid_argument for a pattern that is not an origin.
    explicit OriginPolicy(const std::vector<std::string>& patterns);

    static std::vector<std::string> default_patterns();

    bool allows(std::string_view origin) const;

private:
    struct Pattern {
        std::string scheme_host;  // lower case, "scheme://host"
        std::string port;         // "" none, "*" any, else digits
    };
    std::vector<Pattern> patterns_;
};

}  // namespace kelvarin::relay
