/*
 * Formats log entries as plain text or JSON and writes them to standard error. Entries from log
 * must pass the threshold, while log_announcement skips that test; both then go through
 * write_line, which takes the time, has format_log_line build the line, and writes it. Threshold
 * and format are process-wide atomics, so threads may log while configure_log changes them, though
 * an entry logged between its two stores can see the new threshold with the old format.
 */
#include "log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace kelvarin::relay {
namespace {

constexpr std::string_view kPrefix = "kelvarin-relay";
// The order must match the values of LogLevel, because positions here are cast to levels and back.
constexpr std::array<std::string_view, 4> kLevelNames{"debug", "info", "warning", "error"};

std::atomic<LogLevel> threshold_{LogLevel::info};
std::atomic<LogFormat> format_{LogFormat::text};

// Appends the milliseconds where strftime stopped: 1500 becomes 1970-01-01T00:00:01.500Z.
std::string time_stamp(long long unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03lldZ", unix_ms % 1000);
    return stamp;
}

}  // namespace

// The match is exact and case-sensitive, so "INFO" gives nullopt.
std::optional<LogLevel> parse_log_level(std::string_view name) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

void configure_log(LogLevel threshold, LogFormat format) {
    threshold_ = threshold;
    format_ = format;
}

bool log_enabled(LogLevel level) { return level >= threshold_.load(std::memory_order_relaxed); }

std::string format_log_line(LogLevel level, LogFormat format, std::string_view text, long long unix_ms) {
    // Older callers put the prefix in the text themselves; it appears once.
    const std::string own_prefix = std::string(kPrefix) + ": ";
    if (text.starts_with(own_prefix)) text.remove_prefix(own_prefix.size());
    if (format == LogFormat::json) {
        // Indent -1 keeps the object on one line, and JSON escapes line breaks within strings, so
        // this branch can return before the replacement loop below.
        nlohmann::json line{
            {"time", time_stamp(unix_ms)}, {"level", log_level_name(level)}, {"logger", kPrefix}, {"msg", text}};
        // Replace, not throw: a message is never lost over a bad byte.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string line = time_stamp(unix_ms);
    line += ' ';
    line += kPrefix;
    line += ' ';
    line += log_level_name(level);
    line += ": ";
    line += text;
    // One event, one line: a line break inside would forge a second.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

namespace {

void write_line(LogLevel level, std::string_view text) {
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string line = format_log_line(level, format_.load(std::memory_order_relaxed), text, now);
    line += '\n';
    // One write per line keeps lines from different threads whole.
    const char* p = line.data();
    std::size_t left = line.size();
    // A short write continues from the first unwritten byte; on an error the rest of the line is
    // dropped.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void log(LogLevel level, std::string_view text) {
    if (log_enabled(level)) write_line(level, text);
}

// Appears even when the threshold is error, still labelled info.
void log_announcement(std::string_view text) { write_line(LogLevel::info, text); }

}  // namespace kelvarin::relay
