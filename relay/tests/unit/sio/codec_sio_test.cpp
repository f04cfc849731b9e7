// The Socket.IO packet codec: decoding and validation as a server receives
// packets, encoding with attachments, and the encoded-once event.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sio/encoded_event.hpp"
#include "sio/json_text.hpp"
#include "sio/sio_packet.hpp"

namespace kelvarin::sio {
namespace {

using P = SioPacketType;

// The text is read left to right: type digit, attachment count and "-" for binary types, namespace
// up to the comma, ack id, JSON. So "510-/x,4[\"up\"]" is type 5 with 10 attachments, namespace /x
// and id 4, while in "212[\"hello\"]" the 12 after the type is an id.
TEST(SioDecode, AcceptsWellFormedPackets) {
    // The attachment count is the declared one. It is not compared with the placeholders in the
    // payload: "510-/x,4[\"up\"]" announces ten and refers to none.
    struct Case {
        std::string text;
        P type;
        std::string nsp;
        std::optional<uint64_t> id;
        std::optional<Json> data;
        std::size_t attachments;
    } cases[] = {
        {"0", P::connect, "/", {}, {}, 0},
        {"0{\"token\":\"t\"}", P::connect, "/", {}, Json{{"token", "t"}}, 0},
        {"0/admin,", P::connect, "/admin", {}, {}, 0},
        {"0/admin,{}", P::connect, "/admin", {}, Json::object(), 0},
        {"0/admin", P::connect, "/admin", {}, {}, 0},
        {"1", P::disconnect, "/", {}, {}, 0},
        {"1/admin,", P::disconnect, "/admin", {}, {}, 0},
        {"2[\"hello\",1]", P::event, "/", {}, Json::array({"hello", 1}), 0},
        {"2/chat,[\"hello\"]", P::event, "/chat", {}, Json::array({"hello"}), 0},
        {"212[\"hello\"]", P::event, "/", 12, Json::array({"hello"}), 0},
        {"2/chat,0[\"a\"]", P::event, "/chat", 0, Json::array({"a"}), 0},
        {"2999999999999999[\"a\"]", P::event, "/", 999999999999999ull, Json::array({"a"}), 0},
        {"2[\"Connect\"]", P::event, "/", {}, Json::array({"Connect"}), 0},
        {"33[]", P::ack, "/", 3, Json::array(), 0},
        {"3/chat,7[\"x\",{\"y\":null}]", P::ack, "/chat", 7, Json::array({"x", {{"y", nullptr}}}), 0},
        {"4{\"message\":\"no\"}", P::connect_error, "/", {}, Json{{"message", "no"}}, 0},
        {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]",
         P::binary_event,
         "/",
         {},
         Json::array({"up", {{"_placeholder", true}, {"num", 0}}}),
         1},
        {"510-/x,4[\"up\"]", P::binary_event, "/x", 4, Json::array({"up"}), 10},
        {"62-9[{}]", P::binary_ack, "/", 9, Json::array({Json::object()}), 2},
    };
    // The namespace comma may be missing when nothing follows, as in "0/admin". An id of 0 differs
    // from no id, and reserved event names are matched by case, so "Connect" is an ordinary event.
    for (const auto& c : cases) {
        const auto r = decode_sio_packet(c.text);
        // Stops here on failure, since the lines below dereference the packet.
        ASSERT_TRUE(r) << c.text << ": " << r.error;
        EXPECT_EQ(r.packet->type, c.type) << c.text;
        EXPECT_EQ(r.packet->nsp, c.nsp) << c.text;
        EXPECT_EQ(r.packet->id, c.id) << c.text;
        EXPECT_EQ(r.packet->data, c.data) << c.text;
        EXPECT_EQ(r.packet->attachments, c.attachments) << c.text;
    }
}

// Each type has its own payload rule: an event needs a non-empty array that starts with a string,
// an ack an array and an id, connect an object or nothing, disconnect nothing, connect_error a
// payload. Names the Socket.IO library uses itself are refused as events, with or without an ack
// id.
TEST(SioDecode, RefusesMalformedPackets) {
    // Valid JSON with 41 levels, the event array and 40 inside it, so nothing but the default
    // depth limit can refuse it.
    const std::string deep = "2[\"x\"," + std::string(40, '[') + std::string(40, ']') + "]";
    // Two entries sit just past a limit: a 16-digit ack id, where 15 digits are accepted, and
    // "511-", where ten attachments are accepted by default. The long count in "599999999999-"
    // must be refused rather than wrap round to a small number.
    for (const std::string& text : {
             std::string(),
             std::string("7"),
             std::string("9[\"x\"]"),
             std::string("a"),
             std::string("-1"),
             std::string("2"),                         // event without payload
             std::string("2[\"x\""),                   // bad JSON
             std::string("2[\"x\"]]"),                 // trailing garbage
             std::string("2abc[\"x\"]"),               // bad ack id
             std::string("21234567890123456[\"x\"]"),  // ack id too long for a JS peer
             std::string("2[]"),
             std::string("2{}"),
             std::string("2\"x\""),
             std::string("2[1]"),
             std::string("2[null]"),
             std::string("2[[\"x\"]]"),
             std::string("2[{\"a\":1}]"),
             std::string("2[\"connect\"]"),
             std::string("2[\"connect_error\"]"),
             std::string("2[\"disconnect\"]"),
             std::string("2[\"disconnecting\"]"),
             std::string("2[\"newListener\"]"),
             std::string("2[\"removeListener\"]"),
             std::string("21[\"disconnect\"]"),
             std::string("3[\"x\"]"),  // ack without id
             std::string("31{}"),
             std::string("31"),
             std::string("0\"token\""),
             std::string("0[]"),
             std::string("0null"),
             std::string("1{}"),
             std::string("1\"bye\""),
             std::string("4"),
             std::string("41"),
             std::string("5[\"x\"]"),
             std::string("5-[\"x\"]"),
             std::string("50-[\"x\"]"),
             std::string("51[\"x\"]"),
             std::string("5a-[\"x\"]"),
             std::string("511-[\"x\"]"),
             std::string("599999999999-[\"x\"]"),
             std::string("61-[\"x\"]"),  // binary ack without id
             deep,
         }) {
        const auto r = decode_sio_packet(text);
        EXPECT_FALSE(r) << testing::PrintToString(text);
        // Every refusal has to carry a reason. The guard keeps a wrongly accepted text from being
        // reported twice.
        if (!r) {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

// The bound is inclusive and applies to the declared count, so a packet is refused from its text
// alone, before any attachment arrives.
TEST(SioDecode, AttachmentBoundIsConfigurable) {
    SioLimits limits;
    limits.max_attachments = 3;
    EXPECT_TRUE(decode_sio_packet("53-[\"x\"]", limits));
    EXPECT_FALSE(decode_sio_packet("54-[\"x\"]", limits));
}

TEST(SioDecode, NestingLimitCountsArraysAndObjectsNotBrackets) {
    SioLimits limits;
    // The first payload uses exactly four levels: event array, object, array, object. The brackets
    // in its string would push it far over if they were counted.
    limits.max_depth = 4;
    // The event array is one level; brackets inside strings are none.
    EXPECT_TRUE(decode_sio_packet(R"(2["x",{"a":[{"b":"[[[[{{{{"}]}])", limits));
    // The event array plus three nested arrays is four levels, still allowed; the next text has
    // one more and fails.
    EXPECT_TRUE(decode_sio_packet(R"(2["x",[[[1]]]])", limits));
    const auto deep = decode_sio_packet(R"(2["x",[[[[1]]]]])", limits);
    EXPECT_FALSE(deep);
    EXPECT_EQ(deep.error, "payload nested too deeply");
    // Gives up at the limit, without parsing (or keeping) what lies deeper.
    const auto huge = decode_sio_packet("2" + std::string(1000000, '['));
    // The million brackets are never closed, so a decoder that read to the end would report
    // invalid JSON instead.
    EXPECT_EQ(huge.error, "payload nested too deeply");
    // Only three levels deep but one bracket short: within the limit, a syntax error is still
    // reported as one.
    EXPECT_EQ(decode_sio_packet(R"(2["x",[[1]])", limits).error, "invalid JSON payload");
}

// The decoder has to agree with the library on the awkward points: a repeated key, number types up
// to the largest unsigned 64-bit value, escapes with a surrogate pair, and empty containers or
// keys.
TEST(SioDecode, BuildsTheSameValueAsTheLibraryParser) {
    for (const std::string json : {
             R"(["e",{"b":1,"a":[true,false,null],"a":"dup"}])",
             R"(["e",-0,1e300,-12,18446744073709551615,1.5,"\u00e9\ud83d\ude00\n",{},[],[[]],{"":{}}])",
             R"(["e",{"encrypted_content":"QUJD","iv":"AAAAAAAAAAAAAAAA"}])",
         }) {
        SCOPED_TRACE(json);
        const auto r = decode_sio_packet("2" + json);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ(*r.packet->data, Json::parse(json));
        // Equality alone is not enough, because the library compares integers and floating-point
        // numbers by value; the dumped text tells 1 from 1.0.
        EXPECT_EQ(r.packet->data->dump(), Json::parse(json).dump());
    }
}

TEST(SioAttachments, ReconstructPutsBinaryInPlace) {
    // The placeholders name their attachments out of order, so filling them in by position instead
    // of by "num" would swap the two.
    auto r = decode_sio_packet(
        R"(52-["up",{"_placeholder":true,"num":1},[{"_placeholder":true,"num":0}],{"_placeholder":false,"num":0}])");
    ASSERT_TRUE(r);
    // Reconstruction changes the value in place, so it works on a copy.
    Json data = *r.packet->data;
    ASSERT_TRUE(reconstruct_attachments(data, {"AA", "B"}));
    EXPECT_EQ(data[1], Json::binary({'B'}));
    EXPECT_EQ(data[2][0], Json::binary({'A', 'A'}));
    EXPECT_TRUE(data[3].is_object()) << "not a placeholder: left alone";
}

// Two attachments are supplied, so the valid numbers are 0 and 1, and 2 is the first one past the
// end. Negative, string, fractional and missing numbers are refused too.
TEST(SioAttachments, ReconstructRefusesBadPlaceholders) {
    for (const char* text : {
             R"(["x",{"_placeholder":true,"num":2}])",
             R"(["x",{"_placeholder":true,"num":-1}])",
             R"(["x",{"_placeholder":true,"num":"0"}])",
             R"(["x",{"_placeholder":true,"num":0.5}])",
             R"(["x",{"_placeholder":true}])",
         }) {
        Json data = Json::parse(text);
        EXPECT_FALSE(reconstruct_attachments(data, {"a", "b"})) << text;
    }
}

// The root namespace is left out and any other is followed by a comma, even with nothing after it:
// "1" against "1/x,". An ack id is written whenever it is set, so 0 appears in "3/x,0[]".
// Non-ASCII text stays plain UTF-8.
TEST(SioEncode, WritesTheWireForm) {
    struct Case {
        SioPacket packet;
        std::string text;
    } cases[] = {
        {{P::connect, "/", {}, Json{{"sid", "abc"}}, 0}, R"(0{"sid":"abc"})"},
        {{P::connect_error, "/admin", {}, Json{{"message", "Invalid namespace"}}, 0},
         R"(4/admin,{"message":"Invalid namespace"})"},
        {{P::disconnect, "/", {}, {}, 0}, "1"},
        {{P::disconnect, "/x", {}, {}, 0}, "1/x,"},
        {{P::event, "/", {}, Json::array({"e", "ü"}), 0}, "2[\"e\",\"ü\"]"},
        {{P::ack, "/", 15, Json::array({1}), 0}, "315[1]"},
        {{P::ack, "/x", 0, Json::array(), 0}, "3/x,0[]"},
    };
    for (auto& c : cases) {
        auto encoded = encode_sio_packet(c.packet);
        EXPECT_EQ(encoded.text, c.text);
        EXPECT_TRUE(encoded.attachments.empty());
    }
}

// The caller builds an ordinary ack with a count of 0; the encoder finds the binary values, turns
// type 3 into 6 and writes the count itself. Values are numbered in the order they are met, and an
// empty one still takes a number and an attachment.
TEST(SioEncode, BinaryValuesBecomeAttachmentsAndDecodeBack) {
    SioPacket packet{P::ack, "/", 4, Json::array({Json::binary({1, 2}), {{"k", Json::binary({})}}}), 0};
    auto encoded = encode_sio_packet(packet);
    EXPECT_EQ(encoded.text, R"(62-4[{"_placeholder":true,"num":0},{"k":{"_placeholder":true,"num":1}}])");
    ASSERT_EQ(encoded.attachments.size(), 2u);
    EXPECT_EQ(encoded.attachments[0], std::string("\x01\x02"));
    EXPECT_EQ(encoded.attachments[1], "");

    auto decoded = decode_sio_packet(encoded.text);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(reconstruct_attachments(*decoded.packet->data, encoded.attachments));
    // This also shows that encoding leaves the caller's packet alone: had its binary values been
    // replaced by placeholders, the two would differ.
    EXPECT_EQ(*decoded.packet->data, *packet.data);
}

// The library's default dump throws on invalid UTF-8, so without a replacing handler one bad
// string from an application would turn sending into an exception.
TEST(SioEncode, InvalidUtf8InStringsIsReplacedNotThrown) {
    SioPacket packet{P::event, "/", {}, Json::array({"e", std::string("\xff\xfe")}), 0};
    EXPECT_NO_THROW(encode_sio_packet(packet));
}

TEST(EncodedEvent, IsOneMessageFrameThenItsAttachments) {
    // The elements of the array become the arguments after the name. The text frame starts with
    // "42", the Engine.IO message type followed by the Socket.IO event type.
    auto plain = encode_event("note", Json::array({Json{{"a", 1}}}));
    ASSERT_EQ(plain->frames().size(), 1u);
    EXPECT_EQ(*plain->frames()[0].bytes, R"(42["note",{"a":1}])");
    EXPECT_FALSE(plain->frames()[0].binary);

    auto withBinary = encode_event("file", Json::array({"name", Json::binary({9})}));
    ASSERT_EQ(withBinary->frames().size(), 2u);
    // The name is element 0 of the payload, but the attachment number counts binary values only,
    // so it is 0 here.
    EXPECT_EQ(*withBinary->frames()[0].bytes, R"(451-["file","name",{"_placeholder":true,"num":0}])");
    EXPECT_TRUE(withBinary->frames()[1].binary);
    EXPECT_EQ(*withBinary->frames()[1].bytes, "\x09");
    // The attachment adds its single byte and nothing else: a binary frame has no type character
    // in front.
    EXPECT_EQ(withBinary->wire_size(), withBinary->frames()[0].size() + 1);

    // A payload that is not an array is one argument.
    EXPECT_EQ(*encode_event("one", Json{{"x", 1}})->frames()[0].bytes, R"(42["one",{"x":1}])");
    // An empty array means no arguments, so only the name is left; it is not passed on as an empty
    // array.
    EXPECT_EQ(*encode_event("none", Json::array())->frames()[0].bytes, R"(42["none"])");
}

// Strings a serializer can get wrong: quotes, escapes, control and non-ASCII
// characters, and bytes that are not UTF-8 at all.
const std::string kAwkwardStrings[] = {
    "",
    "plain text",
    "a \"quoted\" word",
    "back\\slash and /slash",
    std::string("nul\0inside", 10),
    "\b\f\n\r\t\x01\x1f",
    "\x7f delete",
    "gr\u00fc\u00dfe \u20ac \U0001F512",
    "\xff\xfe broken",
    "cut \xe2\x82",
};

// The reference form for the tests below: compact, non-ASCII characters unescaped, invalid UTF-8
// replaced. Without the replace handler the dump would throw on the last two awkward strings.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonText, WritesWhatTheLibraryDumps) {
    for (const auto& s : kAwkwardStrings) {
        // Traced as a binary value, which prints as byte numbers, so control characters and broken
        // UTF-8 stay readable in a failure message.
        SCOPED_TRACE(dumped(Json::binary(Json::binary_t::container_type(s.begin(), s.end()))));
        std::string out;
        json_text::append_string(out, s);
        EXPECT_EQ(out, dumped(s));
    }
    // The smallest value is the delicate one: its magnitude does not fit in a signed 64-bit
    // integer, so a writer that negates first would overflow.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'123},
                                 std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        json_text::append_integer(out, n);
        EXPECT_EQ(out, dumped(n));
    }
    std::string out;
    // Above the signed range, so going through int64_t would print -1.
    json_text::append_integer(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out, dumped(std::numeric_limits<std::uint64_t>::max()));

    std::string object;
    // The fields are written in alphabetical order, which is also how a library object that sorts
    // its keys dumps them; the writer itself keeps the order of the calls. It appends to the given
    // string, and close() ends the object.
    json_text::ObjectWriter(object)
        .field("count", std::size_t{3})
        .field("id", -7)
        .field("name", kAwkwardStrings[2])
        .field("text", kAwkwardStrings[7])
        .close();
    EXPECT_EQ(object,
              dumped(Json{{"count", 3}, {"id", -7}, {"name", kAwkwardStrings[2]}, {"text", kAwkwardStrings[7]}}));
    std::string empty;
    // With no fields, close() still has to give a complete object.
    json_text::ObjectWriter(empty).close();
    EXPECT_EQ(empty, "{}");
}

TEST(EncodedEvent, WritesTheSameBytesAsTheGeneralEncoder) {
    // What encode_event gives must not depend on whether it takes its
    // attachment-free path: the packet encoder is the reference.
    std::vector<std::pair<std::string, Json>> cases = {
        {"note", Json::array()},
        {"note", Json::array({1, "two", nullptr, true, 2.5})},
        {"nested", Json::array({Json{{"b", Json::array({1, Json{{"c", "d"}}})}, {"a", Json::object()}}})},
        {"not an array", Json{{"x", 1}}},
        {"scalar", "just text"},
        {"quote\"d \xc3\xa9v\xc3\xa9nement", Json::array({"x"})},
    };
    // Each awkward string serves as event name, argument, key and value, so every place where a
    // string is escaped is covered.
    for (const auto& s : kAwkwardStrings) cases.emplace_back(s, Json::array({s, Json{{s, s}}}));
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(dumped(args));
        // Builds by hand what encode_event should produce: the name first, then the elements of an
        // array, or any other value as a single argument.
        Json data = Json::array({name});
        if (args.is_array())
            for (const auto& a : args) data.push_back(a);
        else
            data.push_back(args);
        const auto reference = encode_sio_packet(SioPacket{P::event, "/", {}, data, 0});
        const auto event = encode_event(name, args);
        ASSERT_EQ(event->frames().size(), 1u);
        // The packet encoder knows nothing of Engine.IO, so the message type "4" is added here,
        // and it is the 1 in the wire size below.
        EXPECT_EQ(*event->frames()[0].bytes, "4" + reference.text);
        EXPECT_EQ(event->wire_size(), reference.text.size() + 1);
    }
}

// The payload is already JSON text and counts as one argument, so the other side wraps the same
// object in an array of one. The quotes in the text would show up at once if it were escaped a
// second time.
TEST(EncodedEvent, FromJsonTextMatchesTheSameEventFromJson) {
    std::string payload;
    json_text::ObjectWriter(payload).field("id", 12).field("text", kAwkwardStrings[2]).close();
    const Json same{{"id", 12}, {"text", kAwkwardStrings[2]}};
    const auto from_text = encode_event_json("new_message", payload);
    const auto from_json = encode_event("new_message", Json::array({same}));
    ASSERT_EQ(from_text->frames().size(), 1u);
    EXPECT_EQ(*from_text->frames()[0].bytes, *from_json->frames()[0].bytes);
    EXPECT_FALSE(from_text->frames()[0].binary);
    EXPECT_EQ(from_text->wire_size(), from_json->wire_size());
}

}  // namespace
}  // namespace kelvarin::sio
