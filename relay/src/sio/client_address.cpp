/*
 * Decides which address a request is attributed to, walking the forwarded entries from the nearest
 * hop outwards for as long as each hop lies in a configured network. Networks and addresses are
 * both brought into IPv6 form before they are compared, so one prefix test covers both families. A
 * bad network text throws at construction, while a bad header entry merely ends the walk.
 */
#include "client_address.hpp"

#include <charconv>
#include <stdexcept>

namespace kelvarin::sio {
namespace ip = boost::asio::ip;

namespace {

ip::address_v6 as_v6(const ip::address& address) {
    return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One X-Forwarded-For entry: an address, possibly "[v6]" or "v4:port".
std::optional<ip::address> forwarded_entry(std::string_view entry) {
    entry = trim(entry);
    if (entry.size() > 2 && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Whatever follows the bracket is ignored, so "[::1]:443" gives "::1".
        entry = entry.substr(1, close - 1);
    } else if (const auto colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        // A bare IPv6 address has at least two colons, so it misses this branch and stays whole.
        entry = entry.substr(0, colon);  // v4 with a port
    }
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(entry), ec);
    if (ec) return std::nullopt;
    // A mapped v4 address is the v4 address: limits must not count it twice.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

std::optional<ip::network_v6> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text.
    const std::string host(text.substr(0, slash));
    boost::system::error_code ec;
    const auto address = ip::make_address(host, ec);
    if (ec) return std::nullopt;
    // The full length is the default, which makes a bare address a network of one host.
    unsigned prefix = address.is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The number must use up all the digits' text, so "/8x" is refused rather than read as 8.
        if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        if (prefix > (address.is_v4() ? 32u : 128u)) return std::nullopt;
    }
    const unsigned v6_prefix = address.is_v4() ? prefix + 96 : prefix;
    // network_v6 keeps host bits; canonical() clears them so 10.1.2.3/8 means 10/8.
    return ip::network_v6(as_v6(address), static_cast<unsigned short>(v6_prefix)).canonical();
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& networks) {
    for (const auto& text : networks) {
        auto network = parse_network(text);
        if (!network) throw std::invalid_argument("not an address or network: " + text);
        networks_.push_back(*network);
    }
}

bool TrustedProxies::trusts(const ip::address& address) const {
    // Cutting the address to the network's prefix length and clearing its host bits leaves the
    // network itself exactly when the address is inside. This relies on the stored networks being
    // canonical, as parse_network returns them.
    const auto v6 = as_v6(address);
    for (const auto& network : networks_)
        if (ip::network_v6(v6, network.prefix_length()).canonical() == network) return true;
    return false;
}

bool TrustedProxies::trusts(std::string_view address) const {
    if (networks_.empty()) return false;
    boost::system::error_code ec;
    const auto parsed = ip::make_address(std::string(address), ec);
    // Text that does not parse as an address is never trusted.
    return !ec && trusts(parsed);
}

std::string TrustedProxies::client_address(const std::string& peer,
                                           const std::vector<std::string_view>& forwarded_for) const {
    if (forwarded_for.empty() || !trusts(peer)) return peer;
    std::string believed = peer;
    // Several header lines are one list, in order.
    for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
        std::string_view rest = *line;
        while (!rest.empty()) {
            const auto comma = rest.rfind(',');
            const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
            // The entry is cut off before it is examined, so skipping an empty one, as in "a,,b",
            // still moves the walk on.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            if (trim(entry).empty()) continue;
            const auto address = forwarded_entry(entry);
            if (!address) return believed;
            believed = address->to_string();
            if (!trusts(*address)) return believed;
        }
    }
    // Every hop a trusted proxy: the leftmost is as near the client as known.
    return believed;
}

}  // namespace kelvarin::sio
