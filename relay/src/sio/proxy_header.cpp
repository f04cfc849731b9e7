/*
 * Recognises a PROXY header at the start of a connection and extracts the client's address from
 * it. The first bytes choose the version, and its parser checks the rest. Nothing is remembered
 * between calls: while the bytes could still grow into a header the answer is "incomplete", and
 * the caller asks again with a longer run from the same start.
 */
#include "proxy_header.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>
#include <boost/asio/ip/address.hpp>

namespace kelvarin::sio {
namespace ip = boost::asio::ip;

namespace {

// The length is given because the signature contains a zero byte, where a plain C string would
// end.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view kV1Start = "PROXY ";
// Counts the closing CRLF.
constexpr std::size_t kV1MaxLength = 107;

ProxyHeader invalid() { return {ProxyHeader::Status::invalid, 0, std::nullopt}; }

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    while (!line.empty()) {
        const auto space = line.find(' ');
        parts.push_back(line.substr(0, space));
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return parts;
}

// Comparing `end` with the end of the text refuses "80x"; "70000" parses but fails the range
// check.
bool valid_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && port <= 65535;
}

ProxyHeader parse_v1(std::string_view bytes) {
    const auto end = bytes.find("\r\n");
    // With 106 bytes and no CRLF the line may still end in time; with 107 it cannot.
    if (end == std::string_view::npos) return bytes.size() < kV1MaxLength ? ProxyHeader{} : invalid();
    if (end + 2 > kV1MaxLength) return invalid();
    const auto parts = split_spaces(bytes.substr(0, end));
    ProxyHeader header{ProxyHeader::Status::complete, end + 2, std::nullopt};
    // Whatever follows UNKNOWN on the line is ignored.
    if (parts.size() >= 2 && parts[1] == "UNKNOWN") return header;
    if (parts.size() != 6 || (parts[1] != "TCP4" && parts[1] != "TCP6")) return invalid();
    boost::system::error_code ec;
    const auto source = ip::make_address(std::string(parts[2]), ec);
    if (ec || source.is_v4() != (parts[1] == "TCP4")) return invalid();
    // Parsed only to see that it is an address; the result is dropped.
    ip::make_address(std::string(parts[3]), ec);
    if (ec || !valid_port(parts[4]) || !valid_port(parts[5])) return invalid();
    header.source = source.to_string();
    return header;
}

ProxyHeader parse_v2(std::string_view bytes) {
    if (bytes.size() < 16) return {};
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The high four bits are the version, the low four the command: 0x21 is version 2, command 1.
    const std::uint8_t version = byte(12) >> 4, command = byte(12) & 0x0f;
    if (version != 2 || command > 1) return invalid();
    // The length field is big-endian and leaves out the 16 fixed bytes: 0x00 0x0c gives 16 + 12 =
    // 28.
    const std::size_t length = 16 + ((std::size_t{byte(14)} << 8) | byte(15));
    // Comes before the wait for more bytes, so a block too long for the reader's buffer is refused
    // at once.
    if (length > kMaxProxyHeader) return invalid();
    if (bytes.size() < length) return {};
    ProxyHeader header{ProxyHeader::Status::complete, length, std::nullopt};
    if (command == 0) return header;  // LOCAL: the proxy's own connection
    const std::uint8_t family = byte(13) >> 4;
    if (family == 1) {  // IPv4
        // Two 4-byte addresses and two 2-byte ports; for IPv6 the addresses take 16 bytes each,
        // hence 36. Anything beyond is covered by `length`.
        if (length < 16 + 12) return invalid();
        ip::address_v4::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = byte(16 + i);
        header.source = ip::address_v4(raw).to_string();
    } else if (family == 2) {  // IPv6
        if (length < 16 + 36) return invalid();
        ip::address_v6::bytes_type raw;
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = byte(16 + i);
        const ip::address_v6 v6(raw);
        // A mapped IPv4 address is written as plain IPv4, so a client has the same text whichever
        // family carried it.
        header.source = v6.is_v4_mapped() ? ip::make_address_v4(ip::v4_mapped, v6).to_string() : v6.to_string();
    }
    // Unspecified or Unix families: nothing to believe beyond the peer.
    return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
    const std::size_t v2_seen = std::min(bytes.size(), kV2Signature.size());
    // Compares only what has arrived. The two versions differ in their first byte, so a partial
    // match settles which one it is; empty input falls through and comes out as incomplete.
    if (v2_seen > 0 && bytes.substr(0, v2_seen) == kV2Signature.substr(0, v2_seen))
        return v2_seen < kV2Signature.size() ? ProxyHeader{} : parse_v2(bytes);
    const std::size_t v1_seen = std::min(bytes.size(), kV1Start.size());
    if (bytes.substr(0, v1_seen) != kV1Start.substr(0, v1_seen)) return invalid();
    return v1_seen < kV1Start.size() ? ProxyHeader{} : parse_v1(bytes);
}

}  // namespace kelvarin::sio
