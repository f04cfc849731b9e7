#pragma once
// Where a relay node finds Redis.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::relay::redis {

// Where Redis is: "redis://HOST:PORT[/DB]" or "unix:///PATH[?db=N]".
struct Endpoint {
    std::string host;  // empty for a Unix socket
    std::uint16_t port = 6379;
    std::string socket_path;
    int database = 0;
};
// Throws std::invalid_argument.
Endpoint parse_url(std::string_view url);

}  // namespace kelvarin::relay::redis
