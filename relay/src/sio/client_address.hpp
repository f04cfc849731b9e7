#pragma once
// Who a client is when a reverse proxy stands between it and the server: the
// peer's own address, unless that peer is a trusted proxy, in which case the
// address the proxy reports for its client.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace kelvarin::sio {

// "10.0.0.0/8", "::1/128", or a bare address (one host). Nothing on failure.
std::optional<boost::asio::ip::network_v6> parse_network(std::string_view text);

class TrustedProxies {
public:
    TrustedProxies() = default;
    // Throws std::invalid_argument for a text parse_network rejects.
    explicit TrustedProxies(const std::vector<std::string>& networks);

    bool empty() const { return networks_.empty(); }
    bool trusts(const boost::asio::ip::address& address) const;
    bool trusts(std::string_view address) const;

    // The client's address for a request from `peer` carrying the given
    // X-Forwarded-For header values (in the order received). From an
    // untrusted peer the header is ignored. Otherwise the entries are read
    // from the right: each proxy appends the address it saw, so the first
    // one that is not a trusted proxy is the client; entries to its left
    // are the client's own claims. A malformed entry ends the walk at the
    // last address believed.
    std::string client_address(const std::string& peer, const std::vector<std::string_view>& forwarded_for) const;

private:
    // IPv4 networks are kept as IPv4-mapped IPv6 ones, so one test serves both.
    std::vector<boost::asio::ip::network_v6> networks_;
};

}  // namespace kelvarin::sio
