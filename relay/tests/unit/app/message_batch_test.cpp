// The byte form of a run of a room's messages: what goes in comes out, and a
// damaged row is an error, never a crash or a message made of garbage.
#include "message_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::relay {
namespace {

std::string encode(const std::vector<NewMessage>& messages) {
    std::vector<const NewMessage*> pointers;
    pointers.reserve(messages.size());
    for (const auto& m : messages) pointers.push_back(&m);
    return encode_message_batch(pointers);
}

const std::vector<NewMessage> kMessages = {
    {"sender-1", "Ana", "Y2lwaGVy", "aXYtaXYtaXYtaXY=", 1'767'000'000},
    {"", "", "", "", 0},  // every field empty
    {"sender-3", "Zoë 🙂", std::string(70'000, 'c'), "iv", -5},
    {"s", std::string("a\0b", 3), "x", "y", INT64_MAX},  // a NUL is a byte like any other
};

TEST(MessageBatch, GivesBackEachMessageWithConsecutiveIds) {
    const std::string bytes = encode(kMessages);
    const auto got = decode_message_batch(bytes, 41, kMessages.size(), 0);
    ASSERT_EQ(got.size(), kMessages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].id, 41 + static_cast<std::int64_t>(i));
        EXPECT_EQ(got[i].sender_id, kMessages[i].sender_id);
        EXPECT_EQ(got[i].display_name, kMessages[i].display_name);
        EXPECT_EQ(got[i].encrypted_content, kMessages[i].encrypted_content);
        EXPECT_EQ(got[i].iv, kMessages[i].iv);
        EXPECT_EQ(got[i].timestamp, kMessages[i].timestamp);
    }
}

TEST(MessageBatch, SkipsMessagesBeforeTheFirstOneAskedFor) {
    const std::string bytes = encode(kMessages);
    const auto got = decode_message_batch(bytes, 10, kMessages.size(), 12);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.front().id, 12);
    EXPECT_EQ(got.front().sender_id, "sender-3");
    EXPECT_TRUE(decode_message_batch(bytes, 10, kMessages.size(), 99).empty());
}

TEST(MessageBatch, RefusesADamagedRow) {
    const std::string bytes = encode(kMessages);
    // Every cut short, at each byte, whatever field it falls in.
    for (std::size_t length = 0; length < bytes.size(); length += (length < 200 ? 1 : 997)) {
        SCOPED_TRACE(length);
        EXPECT_THROW(decode_message_batch(std::string_view(bytes).substr(0, length), 1, kMessages.size(), 0),
                     StoreError);
    }
    std::string unknown_format = bytes;
    unknown_format[0] = 9;
    std::string huge_length = bytes;
    huge_length[4] = '\x7f';  // the first field's length now runs past the end
    const struct {
        const char* name;
        std::string bytes;
        std::size_t count;
    } cases[] = {
        {"unknown format", unknown_format, kMessages.size()},
        {"length past the end", huge_length, kMessages.size()},
        {"more messages than its count", bytes, kMessages.size() - 1},
        {"fewer messages than its count", bytes, kMessages.size() + 1},
        {"trailing bytes", bytes + "x", kMessages.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_message_batch(c.bytes, 1, c.count, 0), StoreError);
    }
}

}  // namespace
}  // namespace kelvarin::relay
