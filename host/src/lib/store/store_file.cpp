// The store's file format and names, the same on every platform;
// store_file_posix.cpp and store_file_windows.cpp do the file system calls.
#include "store/store_file.hpp"

#include <ctime>
#include <utility>

#include "text/utf8.hpp"

namespace kelvarin::store {

bool is_valid_store_name(std::string_view name) {
    // The limit counts bytes, not characters: 128 two-byte characters make 256 bytes and are
    // refused.
    if (name.empty() || name.size() > 255) return false;
    if (!text::is_valid_utf8(name)) return false;
    if (name.front() == '.') return false;  // ".", "..", hidden and side files
    // Looking at single bytes is enough: in valid UTF-8 each byte of a multi-byte character is
    // 0x80 or above, so none can match a separator or control code.
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::string serialise_store(const nlohmann::json& object) {
    // With `replace`, a string holding invalid UTF-8 is written with U+FFFD in place of the bad
    // bytes; the default handler would throw and stop the write.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

FileContent parse_store_file(std::string_view text) {
    if (text.empty()) return FileContent{FileState::empty, nlohmann::json::object()};
    // The `false` turns exceptions off, so a syntax error comes back as a discarded value.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return FileContent{FileState::unreadable, {}};
    return FileContent{FileState::object, std::move(parsed)};
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace kelvarin::store
