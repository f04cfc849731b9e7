#pragma once
// Operator log lines on stderr, one write per line, each with a UTC time
// stamp, the level and the prefix "kelvarin-relay", as text or as one JSON
// object per line for collectors. Callers pass only texts of the relay's own
// making: never a password, key, payload or anything else a client sent,
// except a client's network address.
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::relay {

enum class LogLevel { debug, info, warning, error };
enum class LogFormat { text, json };

std::optional<LogLevel> parse_log_level(std::string_view name);
std::string_view log_level_name(LogLevel level);

// Set once at start, before other threads log.
void configure_log(LogLevel threshold, LogFormat format);
bool log_enabled(LogLevel level);

void log(LogLevel level, std::string_view text);
inline void log_debug(std::string_view text) { log(LogLevel::debug, text); }
inline void log_info(std::string_view text) { log(LogLevel::info, text); }
inline void log_warning(std::string_view text) { log(LogLevel::warning, text); }
inline void log_error(std::string_view text) { log(LogLevel::error, text); }
// At info, but written whatever the threshold: the lines that tell a
// supervisor where the relay listens.
void log_announcement(std::string_view text);
// Info; for callers that predate levels.
inline void log_line(std::string_view text) { log(LogLevel::info, text); }

// The line as written, without its line break; `unix_ms` is the time stamp.
std::string format_log_line(LogLevel level, LogFormat format, std::string_view text, long long unix_ms);

}  // namespace kelvarin::relay
