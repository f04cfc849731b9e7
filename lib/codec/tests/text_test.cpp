// Hex, percent-decoding and UTF-8.
#include <gtest/gtest.h>

#include "codec/hex.hpp"
#include "codec/percent.hpp"
#include "codec/utf8.hpp"

namespace kelvarin::codec {
namespace {

// The characters tested sit at the edges of the digit and letter ranges: '/' and ':' enclose the
// digits, '@' and '`' come just before the letters, 'G' and 'g' just after the last valid ones.
TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(hex_encode(""), "");
    for (const auto& [c, value] : {std::pair{'0', 0},
                                   {'9', 9},
                                   {'a', 10},
                                   {'f', 15},
                                   {'A', 10},
                                   {'F', 15},
                                   {'g', -1},
                                   {'G', -1},
                                   {'/', -1},
                                   {':', -1},
                                   {'@', -1},
                                   {'`', -1},
                                   {'\0', -1}})
        EXPECT_EQ(hex_digit_value(c), value) << c;
}

// Each row holds one input and its result in both modes. In "%%41" the first "%" has no two hex
// digits after it and stays, and reading goes on at the next character, so "%41" still becomes
// "A".
TEST(PercentDecode, DecodesEscapesAndLeavesBrokenOnesAlone) {
    struct Case {
        std::string text, path, query;
    } cases[] = {
        {"/%6Dain.js", "/main.js", "/main.js"},
        {"/a%2Fb", "/a/b", "/a/b"},
        {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},  // either case
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"%FF", "\xff", "\xff"},        // bytes, not yet text
        {"N%2Fx+y", "N/x+y", "N/x y"},  // "+" is a space only in a query
        {"%2B", "+", "+"},
        {"%zz%4", "%zz%4", "%zz%4"},  // not escapes
        {"%4", "%4", "%4"},
        {"%", "%", "%"},
        {"100%", "100%", "100%"},
        {"%%41", "%A", "%A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
        // A "+" that comes out of "%2B" must stay a plus even here, so only a literal "+" may turn
        // into a space.
        EXPECT_EQ(percent_decode(c.text, Plus::space), c.query) << c.text;
    }
}

TEST(Utf8Validator, AgreesWholeAndInPieces) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII, longer than eight bytes", true},
        {"\x7f", true},
        {"\xc2\x80", true},          // U+0080
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},      // U+E000, above them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"caf\xc3\xa9 \xf0\x9f\x98\x80 ok", true},
        {"\x80", false},              // lone continuation
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong two-byte
        {"\xe0\x9f\xbf", false},      // overlong three-byte
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
        {"\xed\xa0\x80", false},      // U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3", false},  // cut off
        {"\xe2\x82", false},
        {"\xc3\x28", false},  // continuation missing
        {"0123456789abcde\xc3\xa9\xff", false},
        {"01234567\x80", false},  // right after a skipped ASCII word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
        // The cuts run from 0 to the full size, so either piece may be empty and a multi-byte
        // sequence is split at each of its bytes. The validator has to carry an open sequence from
        // one feed to the next.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            Utf8Validator v;
            const bool fed = v.feed(c.text.substr(0, cut)) && v.feed(c.text.substr(cut));
            // Both halves are needed: a lone "\xc3" is fed without error, as more bytes could
            // follow, and only complete() tells that it was cut off.
            EXPECT_EQ(fed && v.complete(), c.valid) << testing::PrintToString(c.text) << " cut at " << cut;
        }
    }
}

// A failure sticks: even plain ASCII is refused after a bad byte, until reset() clears the state.
TEST(Utf8Validator, StaysFailedUntilReset) {
    Utf8Validator v;
    EXPECT_FALSE(v.feed("\xff"));
    EXPECT_FALSE(v.feed("ok"));
    EXPECT_FALSE(v.complete());
    v.reset();
    EXPECT_TRUE(v.feed("\xc3"));
    EXPECT_FALSE(v.complete()) << "a sequence is still open";
    EXPECT_TRUE(v.feed("\xa9"));
    EXPECT_TRUE(v.complete());
}

// A subpart is the longest run that could still begin a valid sequence. "\xe2\x82" is such a run
// and gives one U+FFFD, while "\xa0" can never follow "\xed", so each of the three bytes in
// "\xed\xa0\x80" is replaced on its own.
TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // well-formed: unchanged
        {"\xff", fffd},
        {"a\xe2\x82x", "a" + fffd + "x"},      // a cut-off sequence is one subpart
        {"\xed\xa0\x80", fffd + fffd + fffd},  // a surrogate is three
        {"\xf0\x9f\x98", fffd},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", fffd + "\xf0\x9f\x98\x80"},
        {"\xc3", fffd},
        {"\x80\x80", fffd + fffd},
    };
    for (const auto& c : cases) {
        const std::string out = to_valid_utf8(c.bytes);
        EXPECT_EQ(out, c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace kelvarin::codec
