#pragma once
// Which browser origins may talk to the server. An entry is an exact origin
// ("kelvarin://app"), an origin whose port is "*" ("http://localhost:*",
// matching any port or none), or "*" for every origin. Scheme and host compare
// case-insensitively.
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::sio {

class OriginPolicy {
public:
    OriginPolicy() = default;
    explicit OriginPolicy(const std::vector<std::string>& allowed);

    // `origin` is the Origin header's value. No header at all is not a
    // browser and is always allowed; callers check that case themselves.
    bool allows(std::string_view origin) const;

private:
    struct Entry {
        std::string scheme_host;  // lower-case "scheme://host"
        std::string port;         // "" none, "*" any
        bool any = false;
    };
    std::vector<Entry> entries_;
};

}  // namespace kelvarin::sio
