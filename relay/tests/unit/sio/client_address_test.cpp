// Whom a request comes from behind proxies: trusted networks, the
// X-Forwarded-For walk, and the PROXY protocol header of either version.
#include "sio/client_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sio/notice_gate.hpp"
#include "sio/proxy_header.hpp"

namespace kelvarin::sio {
namespace {

TEST(TrustedProxies, MatchNetworksOfBothFamilies) {
    const TrustedProxies proxies({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32", "172.16.5.9/12"});
    for (const char* address : {"10.1.2.3", "192.0.2.1", "2001:db8:1::5", "172.31.0.1", "::ffff:10.0.0.1"})
        EXPECT_TRUE(proxies.trusts(address)) << address;
    // Text that is no address at all, the empty string included, is simply not trusted and does
    // not throw.
    for (const char* address : {"11.0.0.1", "192.0.2.2", "2001:db9::1", "172.32.0.1", "::1", "", "nonsense"})
        EXPECT_FALSE(proxies.trusts(address)) << address;
    // Bad configuration fails at construction: an IPv4 prefix has at most 32 bits, and a host name
    // is not resolved.
    EXPECT_THROW(TrustedProxies({"10.0.0.0/40"}), std::invalid_argument);
    EXPECT_THROW(TrustedProxies({"proxy.example.org"}), std::invalid_argument);
}

TEST(TrustedProxies, TakeTheLastUntrustedForwardedEntry) {
    const TrustedProxies proxies({"127.0.0.0/8", "10.0.0.0/8"});
    struct Case {
        const char* peer;
        // One element per header line, in the order received. The views point at string literals,
        // so they stay valid for the whole test.
        std::vector<std::string_view> header;
        const char* client;
    };
    // The first row has no header, so the peer is the client. Ports, brackets and the IPv4-mapped
    // prefix are stripped from the result, and empty list items are skipped. Anything left of the
    // first untrusted entry does not matter, which is why "unknown" there does no harm while
    // "garbage" at the right end sends the answer back to the peer.
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
        {"127.0.0.1", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},
        {"127.0.0.1", {"198.51.100.7, 10.0.0.3"}, "198.51.100.7"},
        {"127.0.0.1", {"6.6.6.6", "198.51.100.7,10.0.0.3"}, "198.51.100.7"},  // two header lines, one list
        {"127.0.0.1", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},                    // all trusted: the farthest
        {"127.0.0.1", {"198.51.100.7:4711"}, "198.51.100.7"},
        {"127.0.0.1", {"[2001:db8::1]:4711"}, "2001:db8::1"},
        {"127.0.0.1", {"::ffff:198.51.100.7"}, "198.51.100.7"},
        {"127.0.0.1", {"unknown, 198.51.100.7"}, "198.51.100.7"},
        {"127.0.0.1", {"198.51.100.7, garbage"}, "127.0.0.1"},  // nothing past a bad entry is believed
        {"127.0.0.1", {"10.0.0.3, garbage"}, "127.0.0.1"},
        {"127.0.0.1", {" , 198.51.100.7 ,"}, "198.51.100.7"},
        {"203.0.113.9", {"198.51.100.7"}, "203.0.113.9"},  // an untrusted peer's header is ignored
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto h : c.header) shown += "[" + std::string(h) + "]";
        EXPECT_EQ(proxies.client_address(c.peer, c.header), c.client) << c.peer << " " << shown;
    }
    // A default-constructed list trusts nobody, not even loopback, so the header has no effect.
    EXPECT_EQ(TrustedProxies().client_address("127.0.0.1", {"198.51.100.7"}), "127.0.0.1");
}

// Builds a version 2 block: 12 signature bytes, command, family and a two-byte length, 16 bytes in
// all, then the addresses. The length is taken from the addresses, so a short or oversized block
// still declares its real size.
std::string v2_header(unsigned char command_byte, unsigned char family, const std::string& addresses) {
    // The explicit 12 is needed because the signature contains a NUL, where the constructor would
    // otherwise stop.
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(command_byte);
    h += static_cast<char>(family);
    // The length goes high byte first: 2000 becomes 0x07 0xd0.
    h += static_cast<char>(addresses.size() >> 8);
    h += static_cast<char>(addresses.size() & 0xff);
    return h + addresses;
}

TEST(ProxyHeader, ReadsBothVersions) {
    using S = ProxyHeader::Status;
    // Source address, destination address and two ports: 4 + 4 + 2 + 2 = 12 bytes.
    const std::string v4 = std::string("\xc0\x00\x02\x09\x7f\x00\x00\x01\x15\xb3\x01\xbb", 12);
    std::string v6(36, '\0');
    // Two 16-byte addresses and two ports make 36 bytes. Only the source is filled in, the rest
    // stays zero.
    v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = '\x02';
    // A five-byte extension after the addresses: type, two-byte length 2, value "xy". It counts
    // towards the header length, 16 + 17, but must not disturb the source.
    std::string v4_with_tlv = v4 + std::string("\x04\x00\x02xy", 5);
    struct Case {
        std::string bytes;
        S status;
        std::size_t length;
        std::optional<std::string> source;
    };
    const std::string v1 = "PROXY TCP4 192.0.2.9 127.0.0.1 5555 80\r\n";
    // Input that could still grow into a header is incomplete, down to the empty string; input
    // that no further bytes can mend is invalid. The length of a complete header excludes what
    // follows it, so the caller knows where the request starts.
    const std::vector<Case> cases = {
        {v1 + "GET / HTTP/1.1\r\n", S::complete, v1.size(), "192.0.2.9"},
        {"PROXY TCP6 2001:db8::2 ::1 5555 443\r\n", S::complete, 37, "2001:db8::2"},
        {"PROXY UNKNOWN\r\n", S::complete, 15, std::nullopt},
        {"PROXY UNKNOWN ffff::1 ::1 1 2\r\n", S::complete, 31, std::nullopt},
        {"PROXY TCP4 192.0.2.9 127.0.0.1 5555", S::incomplete, 0, std::nullopt},
        {"PRO", S::incomplete, 0, std::nullopt},
        {"", S::incomplete, 0, std::nullopt},
        {"GET / HTTP/1.1\r\n", S::invalid, 0, std::nullopt},
        {"PROXY TCP4 2001:db8::2 127.0.0.1 1 2\r\n", S::invalid, 0, std::nullopt},  // family and address disagree
        {"PROXY TCP4 192.0.2.9 127.0.0.1 99999 80\r\n", S::invalid, 0, std::nullopt},
        {"PROXY TCP4 192.0.2.9 127.0.0.1 5555\r\n", S::invalid, 0, std::nullopt},
        {"PROXY " + std::string(120, 'x'), S::invalid, 0, std::nullopt},  // no line end within 107 bytes
        {v2_header(0x21, 0x11, v4) + "GET", S::complete, 16 + 12, "192.0.2.9"},
        {v2_header(0x21, 0x11, v4_with_tlv), S::complete, 16 + 17, "192.0.2.9"},
        {v2_header(0x21, 0x21, v6), S::complete, 16 + 36, "2001:db8::2"},
        {v2_header(0x20, 0x00, ""), S::complete, 16, std::nullopt},  // LOCAL: the proxy's own check
        {v2_header(0x21, 0x11, v4).substr(0, 20), S::incomplete, 0, std::nullopt},
        {v2_header(0x21, 0x11, v4).substr(0, 7), S::incomplete, 0, std::nullopt},
        {v2_header(0x21, 0x11, v4.substr(0, 6)), S::invalid, 0, std::nullopt},  // too short for its family
        {v2_header(0x11, 0x11, v4), S::invalid, 0, std::nullopt},               // version 1 in a v2 block
        {v2_header(0x22, 0x11, v4), S::invalid, 0, std::nullopt},               // no such command
        {v2_header(0x21, 0x11, std::string(2000, '\0')), S::invalid, 0, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto header = parse_proxy_header(cases[i].bytes);
        EXPECT_EQ(header.status, cases[i].status) << "case " << i;
        // Length and source are compared for complete headers only; in the other rows those
        // columns just fill the struct.
        if (header.status != S::complete) continue;
        EXPECT_EQ(header.length, cases[i].length) << "case " << i;
        EXPECT_EQ(header.source, cases[i].source) << "case " << i;
    }
}

// A call that is due returns the number of occurrences since the last report, itself included; a
// call within the interval returns nothing but is still counted.
TEST(NoticeGate, ReportsOncePerIntervalWithTheCountInBetween) {
    NoticeGate gate(std::chrono::seconds(10));
    // Time is passed in, so the test can step through half a minute without sleeping.
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EXPECT_EQ(gate.occurred(t0), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.occurred(t0 + std::chrono::seconds(i)));
    // Exactly ten seconds after the report is already due: the five silent calls plus this one
    // give 6.
    EXPECT_EQ(gate.occurred(t0 + std::chrono::seconds(10)), 6u);
    EXPECT_FALSE(gate.occurred(t0 + std::chrono::seconds(19)));
    // The interval restarts at the report at 10 s, so 19 s was silent, and here that call and this
    // one give 2.
    EXPECT_EQ(gate.occurred(t0 + std::chrono::seconds(30)), 2u);
}

}  // namespace
}  // namespace kelvarin::sio
