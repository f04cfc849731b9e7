// The shape of a log line, as text and as JSON.
#include "log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvarin::relay {
namespace {

// The last three digits are milliseconds, so the text must end in .123Z rather than be rounded to
// the second.
constexpr long long kNoon = 1798286400123;  // 2026-12-26T12:00:00.123Z

TEST(LogLine, TextHasTimeLevelAndOnePrefix) {
    EXPECT_EQ(format_log_line(LogLevel::warning, LogFormat::text, "limit reached", kNoon),
              "2026-12-26T12:00:00.123Z kelvarin-relay warning: limit reached");
    EXPECT_EQ(format_log_line(LogLevel::info, LogFormat::text, "kelvarin-relay: node link up", kNoon),
              "2026-12-26T12:00:00.123Z kelvarin-relay info: node link up")
        << "a caller's own prefix is not doubled";
    // The line break becomes a space. The prefix inside the text stays, since only one at its very
    // start is dropped.
    EXPECT_EQ(format_log_line(LogLevel::error, LogFormat::text, "bad\nkelvarin-relay info: forged", kNoon),
              "2026-12-26T12:00:00.123Z kelvarin-relay error: bad kelvarin-relay info: forged")
        << "a line break in a text cannot start a second line";
}

TEST(LogLine, JsonIsOneObjectPerLine) {
    // The lone \xff byte is not valid UTF-8, yet the line must still parse as JSON.
    const auto line = format_log_line(LogLevel::debug, LogFormat::json, "quote \" and \xff byte\nnext", kNoon);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["time"], "2026-12-26T12:00:00.123Z");
    EXPECT_EQ(entry["level"], "debug");
    EXPECT_EQ(entry["logger"], "kelvarin-relay");
    // Nine characters end at the "a" of "and", before the bad byte, so the test does not fix what
    // that byte turns into.
    EXPECT_EQ(entry["msg"].get<std::string>().substr(0, 9), "quote \" a");
}

TEST(LogLevel, NamesRoundTripAndOrder) {
    for (const auto level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
        EXPECT_EQ(parse_log_level(log_level_name(level)), level);
    // Only the exact names parse; a short form gives an empty result, not the nearest level.
    EXPECT_FALSE(parse_log_level("warn"));
    configure_log(LogLevel::warning, LogFormat::text);
    EXPECT_FALSE(log_enabled(LogLevel::info));
    EXPECT_TRUE(log_enabled(LogLevel::error));
    // The setting outlives this test, so the warning threshold would otherwise carry over to
    // whatever runs later in the process.
    configure_log(LogLevel::info, LogFormat::text);
}

}  // namespace
}  // namespace kelvarin::relay
