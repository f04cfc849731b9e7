// WebSocket framing as the server sees it: client frames parsed however the
// bytes are cut into pieces, every protocol error with its close code, UTF-8
// validation, the server's frame headers and the handshake key.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/utf8.hpp"
#include "sio/ws_frame.hpp"
#include "sio/ws_handshake.hpp"

namespace kelvarin::sio {
namespace {

using Type = WsEvent::Type;

// The top bit of a frame's first byte marks the last fragment. It is combined with an opcode from
// the next line: a whole text message starts with 0x81.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t TEXT = 0x1, BINARY = 0x2, CONT = 0x0, CLOSE = 0x8, PING = 0x9, PONG = 0xa;

// A client frame: first byte as given, masked payload, shortest length form
// unless `length_form` forces 126 (16-bit) or 127 (64-bit).
std::string frame(std::uint8_t b0, const std::string& payload, bool masked = true, int length_form = 0) {
    // The first byte is taken as given, which lets the error tests set reserved bits or opcodes
    // that no valid frame has.
    std::string out(1, static_cast<char>(b0));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    // Up to 125 the length sits in the second byte itself. 126 and 127 are markers there, saying
    // that a 16-bit or 64-bit length follows. Forcing 127 for "hi" writes the value 2 in eight
    // bytes.
    const int form = length_form ? length_form : n < 126 ? 0 : n <= 0xffff ? 126 : 127;
    if (form == 0) {
        out += static_cast<char>(mask_bit | n);
    } else if (form == 126) {
        out += static_cast<char>(mask_bit | 126);
        // The high byte goes first, and each cast keeps just the low eight bits: 200 becomes 00
        // c8.
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(mask_bit | 127);
        // Eight bytes from the most significant down, so 70000 (0x11170) ends in 01 11 70 after
        // five zero bytes.
        for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
    }
    // An unmasked frame has no key bytes either, so the payload follows the length directly.
    if (!masked) return out + payload;
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char*>(key), 4);
    // Applying the same XOR again restores the payload, which is how the parser undoes it. The key
    // index starts at zero in every frame, fragments included.
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// Only a header: what a client declaring `length` bytes sends first.
std::string header_only(std::uint8_t b0, std::uint64_t length) {
    std::string out(1, static_cast<char>(b0));
    // The 64-bit form is used whatever the length, so one helper can declare both 1 << 30 and a
    // length with the top bit set.
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
    // The masking key completes the header. A parser that refuses the frame now does so on the
    // declared length alone.
    return out + std::string("\x01\x02\x03\x04", 4);
}

std::string close_payload(std::uint16_t code, const std::string& reason = "") {
    // The code goes high byte first, as in 1000 giving 03 e8. An empty reason leaves a payload of
    // exactly two bytes.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// The code takes part in the comparison, so an expected message written without one also requires
// the parser to report 0.
struct Got {
    Type type;
    std::string payload;
    std::uint16_t code = 0;
    bool operator==(const Got&) const = default;
};

// Found by the test framework when a comparison fails. Payloads are printed escaped, because many
// hold bytes that are not readable text.
void PrintTo(const Got& g, std::ostream* os) {
    *os << "{type " << static_cast<int>(g.type) << ", " << testing::PrintToString(g.payload) << ", code " << g.code
        << "}";
}

// Feeds `bytes` cut at `cuts` (ascending offsets) and collects the events.
std::vector<Got> parse(const std::string& bytes, const std::vector<std::size_t>& cuts = {},
                       std::size_t max_payload = 1 << 20) {
    // One parser sees all the pieces, so a header, key or character cut in two has to be carried
    // over from one call to the next.
    WsFrameParser parser(max_payload);
    std::vector<Got> got;
    // Each run needs its own copy: parsing overwrites the masked bytes, and the caller parses the
    // same input again with other cuts.
    std::string copy = bytes;  // unmasked in place
    std::size_t at = 0;
    auto bounds = cuts;
    bounds.push_back(copy.size());
    // The parser moves the start of `input` forward as it consumes, and one piece can hold several
    // events, so it is called until it has none left. Payloads are copied out at once because they
    // are only views.
    for (std::size_t end : bounds) {
        std::span<char> input(copy.data() + at, end - at);
        while (auto event = parser.next(input)) got.push_back({event->type, std::string(event->payload), event->code});
        // Holds after a close or an error too: the parser swallows what follows and does not leave
        // it with the caller.
        EXPECT_TRUE(input.empty());
        at = end;
    }
    return got;
}

// The same events whether the bytes come at once, one by one, or in two
// pieces cut anywhere.
void expect_events(const std::string& bytes, const std::vector<Got>& expected, std::size_t max_payload = 1U << 20) {
    EXPECT_EQ(parse(bytes, {}, max_payload), expected) << "whole";
    std::vector<std::size_t> every;
    // Cuts run from 1 to size minus 1, and the parse helper adds the end itself. A six-byte frame
    // gets five cuts and arrives as six single bytes.
    for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse(bytes, every, max_payload), expected) << "byte by byte";
    // Two-piece cuts of long inputs: every cut near the frame boundaries is enough.
    for (std::size_t cut = 1; cut<bytes.size(); cut += bytes.size()> 400 ? std::size_t{97} : std::size_t{1})
        EXPECT_EQ(parse(bytes, {cut}, max_payload), expected) << "cut at " << cut;
}

// A fragmented message gives one event, at its last fragment, with the type of its first. A
// control frame in between is reported right away and therefore comes before the message it
// interrupted. A close without a code is reported as 1005, although that number may not be sent in
// a frame, as the refusals below show.
TEST(WsFrameParser, ParsesMessagesAndControlFramesHoweverCut) {
    // The sizes select the length form: 200 is past 125 and needs 16 bits, 70000 is past 65535 and
    // needs 64.
    const std::string big(200, 'x'), huge(70000, 'y');
    // Its three bytes are dealt out to three fragments below, so a character need not be complete
    // until the message ends.
    const std::string euro = "\xe2\x82\xac";  // three bytes of UTF-8
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Got> expected;
    } cases[] = {
        {"text", frame(FIN | TEXT, "42[\"a\"]"), {{Type::text, "42[\"a\"]"}}},
        {"binary",
         frame(FIN | BINARY, std::string("\x00\xff\x01", 3)),
         {{Type::binary, std::string("\x00\xff\x01", 3)}}},
        {"empty text", frame(FIN | TEXT, ""), {{Type::text, ""}}},
        {"16-bit length", frame(FIN | TEXT, big), {{Type::text, big}}},
        {"64-bit length", frame(FIN | BINARY, huge), {{Type::binary, huge}}},
        {"fragments", frame(TEXT, "he") + frame(CONT, "ll") + frame(FIN | CONT, "o"), {{Type::text, "hello"}}},
        {"empty last fragment", frame(BINARY, "ab") + frame(FIN | CONT, ""), {{Type::binary, "ab"}}},
        {"ping between fragments",
         frame(TEXT, "a") + frame(FIN | PING, "p") + frame(FIN | CONT, "b"),
         {{Type::ping, "p"}, {Type::text, "ab"}}},
        {"character split across fragments",
         frame(TEXT, "x" + euro.substr(0, 1)) + frame(CONT, euro.substr(1, 1)) + frame(FIN | CONT, euro.substr(2)),
         {{Type::text, "x" + euro}}},
        {"back to back",
         frame(FIN | TEXT, "2") + frame(FIN | BINARY, "b") + frame(FIN | PONG, ""),
         {{Type::text, "2"}, {Type::binary, "b"}, {Type::pong, ""}}},
        {"ping of 125 bytes", frame(FIN | PING, std::string(125, 'p')), {{Type::ping, std::string(125, 'p')}}},
        {"close with code and reason",
         frame(FIN | CLOSE, close_payload(1001, "going")),
         {{Type::close, "going", 1001}}},
        {"close without code", frame(FIN | CLOSE, ""), {{Type::close, "", 1005}}},
        {"close code of an application", frame(FIN | CLOSE, close_payload(4000)), {{Type::close, "", 4000}}},
        {"nothing after close",
         frame(FIN | CLOSE, close_payload(1000)) + frame(FIN | TEXT, "late"),
         {{Type::close, "", 1000}}},
        {"longer length form than needed", frame(FIN | TEXT, "hi", true, 127), {{Type::text, "hi"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_events(c.bytes, c.expected);
    }
}

// The codes fall into three groups: 1002 for broken framing or a bad close code, 1007 for text or
// a close reason that is not valid UTF-8, and 1009 for a message over the limit. A refusal is an
// event of its own, with an empty payload.
TEST(WsFrameParser, RefusesProtocolErrorsWithTheirCloseCode) {
    const std::string ok = frame(FIN | TEXT, "ok");
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t code;
        std::size_t max_payload = 1 << 20;
    } cases[] = {
        {"unmasked", frame(FIN | TEXT, "hi", false), 1002},
        {"RSV1 without an extension", frame(FIN | 0x40 | TEXT, "hi"), 1002},
        {"RSV2", frame(FIN | 0x20 | BINARY, "hi"), 1002},
        {"RSV3", frame(FIN | 0x10 | TEXT, "hi"), 1002},
        {"reserved data opcode", frame(FIN | 0x3, "hi"), 1002},
        {"reserved control opcode", frame(FIN | 0xb, ""), 1002},
        {"control frame over 125 bytes", frame(FIN | PING, std::string(126, 'p')), 1002},
        {"fragmented control frame", frame(PING, "p"), 1002},
        {"continuation without a start", frame(FIN | CONT, "x"), 1002},
        {"new message inside a fragmented one", frame(TEXT, "a") + frame(FIN | TEXT, "b"), 1002},
        {"64-bit length with the top bit set", header_only(FIN | BINARY, 1ull << 63), 1002},
        {"close with a one-byte payload", frame(FIN | CLOSE, "\x03"), 1002},
        {"close code 1005 is local only", frame(FIN | CLOSE, close_payload(1005)), 1002},
        {"close code 999", frame(FIN | CLOSE, close_payload(999)), 1002},
        {"close code 1004", frame(FIN | CLOSE, close_payload(1004)), 1002},
        {"close code 5000", frame(FIN | CLOSE, close_payload(5000)), 1002},
        {"close reason not UTF-8", frame(FIN | CLOSE, close_payload(1000, "\xff")), 1007},
        {"overlong encoding", frame(FIN | TEXT, "\xc0\xaf"), 1007},
        {"UTF-16 surrogate", frame(FIN | TEXT, "\xed\xa0\x80"), 1007},
        {"past U+10FFFF", frame(FIN | TEXT, "\xf4\x90\x80\x80"), 1007},
        {"character cut off at the end", frame(FIN | TEXT, "ab\xe2\x82"), 1007},
        {"character cut off at the last fragment", frame(TEXT, "\xe2\x82") + frame(FIN | CONT, ""), 1007},
        // Refused on the first fragment: the rest never comes.
        {"bad byte in an early fragment", frame(TEXT, "a\xff"), 1007},
        {"one byte over max_payload", frame(FIN | BINARY, std::string(101, 'b')), 1009, 100},
        {"fragments together over max_payload",
         frame(BINARY, std::string(60, 'b')) + frame(FIN | CONT, std::string(41, 'b')), 1009, 100},
        // Refused on the declared length, before any payload arrives.
        {"declared length over max_payload", header_only(FIN | TEXT, 1u << 30), 1009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good message first, and more after the bad frame: the first is
        // delivered, nothing after the error is.
        std::string input = ok;
        input += c.bytes;
        // For rows that hold only a header, these bytes would count as payload if the parser
        // waited instead of refusing.
        input += ok;
        expect_events(input, {{Type::text, "ok"}, {Type::error, "", c.code}}, c.max_payload);
    }
}

TEST(WsFrameParser, AcceptsAMessageOfExactlyMaxPayload) {
    // 60 and 40 add up to the limit of 100 and pass, where 60 and 41 above are refused. The limit
    // counts the joined payload without headers.
    expect_events(frame(BINARY, std::string(60, 'b')) + frame(FIN | CONT, std::string(40, 'c')),
                  {{Type::binary, std::string(60, 'b') + std::string(40, 'c')}}, 100);
}

TEST(WsFrameParser, KeepsNothingBetweenMessages) {
    WsFrameParser parser(1 << 20);
    // The first frame has 8 bytes of header and key, so the first piece of 1000 bytes ends inside
    // the payload with 992 of its 3000 bytes read. Those must be held until the rest comes.
    std::string bytes = frame(TEXT, std::string(3000, 'a')) + frame(FIN | CONT, "b");
    std::span<char> first(bytes.data(), 1000);
    EXPECT_FALSE(parser.next(first));
    EXPECT_TRUE(parser.partial());
    EXPECT_TRUE(parser.holds_bytes());
    std::span<char> rest(bytes.data() + 1000, bytes.size() - 1000);
    auto event = parser.next(rest);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, std::string(3000, 'a') + "b");
    // This call finds no further event. The checks that the parser is empty come after it, once
    // the event's payload has been compared.
    EXPECT_FALSE(parser.next(rest));
    EXPECT_FALSE(parser.partial());
    EXPECT_FALSE(parser.holds_bytes());
    EXPECT_FALSE(parser.finished());
    // A message whole in one piece is handed out without being kept.
    std::string whole = frame(FIN | TEXT, "42[\"x\"]");
    std::span<char> input(whole.data(), whole.size());
    // As the parser holds nothing at this point, the event's payload lies in the caller's own
    // buffer and is usable only as long as that is.
    ASSERT_TRUE(parser.next(input));
    EXPECT_FALSE(parser.holds_bytes());
}

// Sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. The top bit of the
// second byte stays clear throughout, since a server does not mask its frames.
TEST(WsFrameEncoder, WritesServerHeadersInTheShortestForm) {
    struct Case {
        WsOpcode opcode;
        std::uint64_t size;
        std::vector<unsigned char> header;
    } cases[] = {
        {WsOpcode::text, 0, {0x81, 0}},
        {WsOpcode::binary, 125, {0x82, 125}},
        {WsOpcode::text, 126, {0x81, 126, 0, 126}},
        {WsOpcode::text, 65535, {0x81, 126, 0xff, 0xff}},
        {WsOpcode::binary, 65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {WsOpcode::close, 2, {0x88, 2}},
    };
    for (const auto& c : cases) {
        // The array is not initialised, so only the bytes reported as used may be looked at.
        unsigned char out[kMaxFrameHeader];
        const std::size_t used = encode_frame_header(out, c.opcode, c.size);
        EXPECT_EQ(std::vector<unsigned char>(out, out + used), c.header) << c.size;
    }
    EXPECT_EQ(encode_close_frame(1000), std::string("\x88\x02\x03\xe8", 4));
    // The reason is added as a separate string because "b" is a hex digit and would be read as
    // part of the escape before it. The length byte is 5: two for the code and three for the
    // reason.
    EXPECT_EQ(encode_close_frame(1009, "big"), std::string("\x88\x05\x03\xf1") + "big");
    EXPECT_EQ(encode_control_frame(WsOpcode::pong, "p"), std::string("\x8a\x01p"));
    // A long reason is cut to fit a control frame, at a character boundary.
    std::string reason(121, 'r');
    // A control frame carries at most 125 bytes, and the code takes two, leaving 123 for the
    // reason. This one is 124 long, and cutting at 123 would split the last character, so all
    // three of its bytes go and 121 remain.
    reason += "\xe2\x82\xac";
    const auto cut = encode_close_frame(1000, reason);
    EXPECT_EQ(cut.size(), 2u + 2 + 121);
    // The first four bytes are the frame header and the close code, which are not text.
    EXPECT_TRUE(codec::is_valid_utf8(cut.substr(4)));
}

TEST(WsHandshake, AnswersTheKeyAndChecksIt) {
    // The worked example of the opening handshake.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The whole response is compared, with its header order and the blank line that ends it.
    // Whatever follows that line on the connection is already WebSocket frames.
    EXPECT_EQ(websocket_upgrade_response("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_TRUE(valid_websocket_key("dGhlIHNhbXBsZSBub25jZQ=="));
    // A valid key is the padded base64 form of 16 bytes, 24 characters long. The rows break this
    // in turn: nothing at all, padding missing, a character too many, proper base64 that is too
    // short, and characters outside the alphabet.
    for (const char* bad :
         {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ==x", "c2hvcnQ=", "!!!!!!!!!!!!!!!!!!!!!!=="})
        EXPECT_FALSE(valid_websocket_key(bad)) << bad;
}

}  // namespace
}  // namespace kelvarin::sio
