// Engine.IO packets, the polling payload format and the Base64 it uses.
#include <gtest/gtest.h>

#include "sio/engine_packet.hpp"

namespace kelvarin::sio {
namespace {

using T = EnginePacketType;

// The first character is the type and the rest is passed on untouched, so "42[\"a\"]" is a message
// whose data begins with the Socket.IO type 2. "/" and "7" are the characters just outside the
// digits 0 to 6, and "b" is refused because the Base64 form belongs to polling.
TEST(EngineTextPacket, DecodesEveryTypeAndRefusesOthers) {
    struct Case {
        std::string frame;
        std::optional<EnginePacket> expected;
    } cases[] = {
        {"0{\"sid\":\"x\"}", EnginePacket{T::open, "{\"sid\":\"x\"}", false}},
        {"1", EnginePacket{T::close, "", false}},
        {"2", EnginePacket{T::ping, "", false}},
        {"2probe", EnginePacket{T::ping, "probe", false}},
        {"3probe", EnginePacket{T::pong, "probe", false}},
        {"42[\"a\"]", EnginePacket{T::message, "2[\"a\"]", false}},
        {"5", EnginePacket{T::upgrade, "", false}},
        {"6", EnginePacket{T::noop, "", false}},
        {"", std::nullopt},
        {"7", std::nullopt},
        {"b", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text_packet(c.frame), c.expected) << c.frame;
}

TEST(PollingPayload, DecodesTextAndBinaryPackets) {
    // Five records joined by the separator. A leading "b" marks Base64 data that decodes to a
    // binary message, here the bytes 1, 2, 3 from "AQID".
    const std::string body = std::string("40") + kRecordSeparator + "451-[\"e\",{\"_placeholder\":true,\"num\":0}]" +
                             kRecordSeparator + "bAQID" + kRecordSeparator + "3" + kRecordSeparator + "b";
    const auto packets = decode_polling_payload(body);
    ASSERT_TRUE(packets);
    const std::vector<EnginePacket> expected = {
        {T::message, "0", false},
        {T::message, "51-[\"e\",{\"_placeholder\":true,\"num\":0}]", false},
        {T::message, std::string("\x01\x02\x03"), true},
        {T::pong, "", false},
        {T::message, "", true},  // "b" alone: an empty binary packet
    };
    EXPECT_EQ(*packets, expected);
}

// One bad record refuses the whole body, even when a valid "40" comes before it.
TEST(PollingPayload, RefusesMalformedBodies) {
    const std::string rs(1, kRecordSeparator);
    // In the last body "AR==" would give the same byte 1 as "AQ==", but leaves a set bit in the
    // four that padding discards, so only "AQ==" is accepted.
    const std::string bodies[] = {
        std::string(),         // empty body
        rs,                    // two empty packets
        "40" + rs,             // trailing separator: an empty packet
        "40" + rs + rs + "2",  // empty packet in the middle
        std::string("9"),      // unknown type
        "40" + rs + "bAQI",    // Base64 not a multiple of four
        "40" + rs + "b!!!!",   // not Base64 at all
        "40" + rs + "bAR==",   // non-canonical: stray bits under the padding
    };
    for (const std::string& body : bodies) {
        EXPECT_FALSE(decode_polling_payload(body)) << testing::PrintToString(body);
    }
}

// The body holds 1 + 9 = 10 packets, and the bound is inclusive: 10 passes, 9 does not.
TEST(PollingPayload, BoundsThePacketCount) {
    std::string body = "6";
    for (int i = 0; i < 9; ++i) body += std::string(1, kRecordSeparator) + "6";
    EXPECT_TRUE(decode_polling_payload(body, 10));
    EXPECT_FALSE(decode_polling_payload(body, 9));
}

TEST(PollingPayload, EncodesFramesAndDecodesBack) {
    const std::vector<OutFrame> frames = {
        text_frame(T::message, "2[\"x\"]"),
        OutFrame{std::make_shared<const std::string>(std::string("\x00\xff", 2)), true},
        text_frame(T::ping),
    };
    const std::string body = encode_polling_payload(frames);
    // A binary frame is written as "b" plus Base64, with no type digit, since it is implicitly a
    // message.
    EXPECT_EQ(body, std::string("42[\"x\"]") + kRecordSeparator + "bAP8=" + kRecordSeparator + "2");
    const auto back = decode_polling_payload(body);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[1], (EnginePacket{T::message, std::string("\x00\xff", 2), true}));
    // No frames give an empty body, which the decoder refuses, so this one case does not decode
    // back.
    EXPECT_EQ(encode_polling_payload({}), "");
}

}  // namespace
}  // namespace kelvarin::sio
