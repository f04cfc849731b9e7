// The load generator's reading of what it receives: the WebSocket frames it
// parses and the send time each ciphertext carries. A fault here fails no
// run; it skews every figure the benchmark prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "latency.hpp"
#include "websocket.hpp"

namespace loadgen {
namespace {

// An unmasked frame as a server sends it: `first` is FIN and the opcode.
std::string server_frame(unsigned char first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    return out.append(payload);
}

TEST(SendTime, ReadsBackFromAnyCiphertextThatCarriesIt) {
    const std::string rest = kelvarin::codec::base64_encode(std::string(84, '\x5a'));
    for (const std::uint64_t ns : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1'234'567'890'123},
                                   std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        const std::string header = stamp_header(ns);
        EXPECT_EQ(header.size(), 16U);
        EXPECT_EQ(read_stamp(header), ns);
        EXPECT_EQ(read_stamp(header + rest), ns);
    }
}

TEST(SendTime, NothingFromCiphertextsWithoutIt) {
    const std::string header = stamp_header(42);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"one character short", header.substr(0, 15)},
        {"someone else's ciphertext", kelvarin::codec::base64_encode("twelve bytes") + "AAAA"},
        {"not Base64", header.substr(0, 5) + "*" + header.substr(6)},
        // Eleven bytes and padding: as long as a header, but not one.
        {"padding inside the header", kelvarin::codec::base64_encode("eleven byte") + "AAAA"},
    };
    for (const auto& [what, text] : cases) EXPECT_EQ(read_stamp(text), std::nullopt) << what;
}

// The histogram's answer for one sample of `us` microseconds.
double alone(std::uint64_t us) {
    Histogram h;
    h.counts[static_cast<std::size_t>(bucket_of(us))] = 1;
    h.total = 1;
    return h.quantile(0.5);
}

TEST(LatencyHistogram, ExactBelow64UsThenToWithinHalfABucket) {
    for (std::uint64_t us = 0; us < 64; ++us) EXPECT_EQ(alone(us), static_cast<double>(us));
    for (const std::uint64_t us : {64U, 65U, 100U, 999U, 1000U, 123'456U, 10'000'000U, 600'000'000U}) {
        const auto u = static_cast<double>(us);
        EXPECT_NEAR(alone(us), u, u * 0.016) << us;
    }
    // Beyond the last bucket (hours): counted in it, not past the array.
    EXPECT_EQ(bucket_of(std::numeric_limits<std::uint64_t>::max()), kBuckets - 1);
}

TEST(LatencyHistogram, Quantiles) {
    EXPECT_TRUE(std::isnan(Histogram{}.quantile(0.99)));
    Histogram h;
    for (std::uint64_t us = 1; us <= 1000; ++us) {
        ++h.counts[static_cast<std::size_t>(bucket_of(us))];
        ++h.total;
    }
    EXPECT_NEAR(h.quantile(0.5), 500, 500 * 0.016);
    EXPECT_NEAR(h.quantile(0.99), 990, 990 * 0.016);
    EXPECT_NEAR(h.quantile(1.0), 1000, 1000 * 0.016);
}

TEST(ServerFrames, EachLengthFormAndOpcode) {
    const std::string big(70'000, 'b');
    const std::string mid(200, 'm');
    struct Case {
        const char* what;
        std::string frame;
        FrameStep step;
        bool fin;
        std::string_view payload;
    };
    const std::vector<Case> cases = {
        {"text", server_frame(0x81, "hello"), FrameStep::message, true, "hello"},
        {"16-bit length", server_frame(0x82, mid), FrameStep::message, true, mid},
        {"64-bit length", server_frame(0x81, big), FrameStep::message, true, big},
        {"first of several", server_frame(0x01, "par"), FrameStep::message, false, "par"},
        {"continuation", server_frame(0x80, "t"), FrameStep::message, true, "t"},
        {"ping", server_frame(0x89, "p"), FrameStep::ping, true, "p"},
        {"close", server_frame(0x88, ""), FrameStep::close, true, ""},
        {"pong", server_frame(0x8A, ""), FrameStep::other, true, ""},
    };
    for (const auto& c : cases) {
        const std::string two = c.frame + server_frame(0x81, "next");
        const Frame f = parse_frame(two);
        EXPECT_EQ(f.step, c.step) << c.what;
        EXPECT_EQ(f.fin, c.fin) << c.what;
        EXPECT_EQ(f.payload, c.payload) << c.what;
        EXPECT_EQ(f.size, c.frame.size()) << c.what;
        // Cut anywhere, it waits for the rest.
        for (std::size_t cut = 0; cut < c.frame.size(); cut += cut < 16 ? 1 : 997)
            EXPECT_EQ(parse_frame(std::string_view(c.frame).substr(0, cut)).step, FrameStep::incomplete)
                << c.what << " cut at " << cut;
    }
}

TEST(ServerFrames, RefusesMaskedAndOversized) {
    std::string masked = server_frame(0x81, "hi");
    masked[1] = static_cast<char>(masked[1] | 0x80);
    EXPECT_EQ(parse_frame(masked).step, FrameStep::bad);
    // A 64-bit length of 32 MiB, over the 16 MiB a client takes: refused
    // from its header, before any of it arrives.
    const std::string huge_header = std::string("\x81\x7f\0\0\0\0\x02\0\0\0", 10);
    EXPECT_EQ(parse_frame(huge_header).step, FrameStep::bad);
}

TEST(ClientFrames, MaskedWithAZeroKeyInEachLengthForm) {
    for (const std::size_t n : {0U, 125U, 126U, 65'535U, 65'536U}) {
        const std::string payload(n, 'x');
        const std::string frame = client_frame(0x1, payload);
        ASSERT_GE(frame.size(), 6U);
        ASSERT_TRUE(static_cast<unsigned char>(frame[1]) & 0x80) << n;
        // Without the mask bit and its (zero) key it is the server's frame of the same payload.
        const std::size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
        ASSERT_EQ(frame.substr(header, 4), std::string(4, '\0')) << n;
        std::string unmasked = frame.substr(0, header) + frame.substr(header + 4);
        unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
        EXPECT_EQ(unmasked, server_frame(0x81, payload)) << n;
    }
}

}  // namespace
}  // namespace loadgen
