#pragma once
// The PROXY protocol header (versions 1 and 2) a load balancer puts in front
// of a connection's first bytes to say whom it accepted that connection from.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::sio {

// Longest header of either version this server reads: v1 lines are at most
// 107 bytes; v2 blocks with the TLV extensions proxies add stay well below.
inline constexpr std::size_t kMaxProxyHeader = 1024;

struct ProxyHeader {
    enum class Status { incomplete, invalid, complete };
    Status status = Status::incomplete;
    std::size_t length = 0;  // bytes of the header, when complete
    // The client's address; none for a health check of the proxy itself
    // (v1 UNKNOWN, v2 LOCAL or an unspecified family): the peer is the client.
    std::optional<std::string> source;
};

// Parses the first bytes of a connection.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace kelvarin::sio
