#include "codec/base64.hpp"

#include <gtest/gtest.h>

namespace kelvarin::codec {
namespace {

TEST(Base64, AcceptsOnlyCanonicalText) {
    struct Case {
        std::string text;
        bool canonical;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"Zm9vYg==", true, "foob"},
        {"Zm9vYmFy", true, "foobar"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"APv/", true, std::string("\x00\xfb\xff", 3)},
        {"Zg", false, ""},   // padding dropped
        {"Zg=", false, ""},  // padding short
        {"Zm9vYg=", false, ""},
        {"Zh==", false, ""},    // leftover bits not zero
        {"Zm9=", false, ""},    // leftover bits not zero
        {"Zm 9v", false, ""},   // white space inside
        {"Zm9v\n", false, ""},  // line break
        {"Zm9v\nYg==", false, ""},
        {"Zg==Zg==", false, ""},  // padding in the middle
        {"Zm9=Yg==", false, ""},
        {"-_-_", false, ""},  // URL-safe alphabet
        {"Zm-_", false, ""},
        {"Zm9vZ-==", false, ""},  // a stray character among the last few
        {"Zm9vYm*=", false, ""},
        {std::string("Zm9\0", 4), false, ""},
        {"Z===", false, ""},
        {"====", false, ""},
        {"Zm9v====", false, ""},
        {"=Zm9", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto decoded = base64_decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.canonical);
        // The check without decoding must agree with decoding, both ways.
        EXPECT_EQ(base64_decoded_size(c.text), decoded ? std::optional(decoded->size()) : std::nullopt);
        if (c.canonical) {
            EXPECT_EQ(*decoded, c.bytes);
            EXPECT_EQ(base64_encode(c.bytes), c.text);
        }
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text.size(), base64_encoded_length(bytes.size())) << i;
        ASSERT_EQ(base64_decode(text), bytes) << i;
        ASSERT_EQ(base64_decoded_size(text), bytes.size()) << i;
    }
}

}  // namespace
}  // namespace kelvarin::codec
