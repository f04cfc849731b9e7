#pragma once
// JSON text written straight into a string, for payloads sent so often that
// building a nlohmann::json and dumping it costs more than the bytes. The text
// is byte for byte what nlohmann::json::dump(-1, ' ', false,
// error_handler_t::replace) gives for the same value, so a peer cannot tell
// which way it was made.
#include <array>
#include <cassert>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvarin::sio::json_text {

namespace detail {
// 1 for what a JSON string cannot hold as it is (or this writer leaves to the
// library): control characters, the quote, the backslash, DEL and non-ASCII.
inline constexpr auto kNotVerbatim = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) table[c] = c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
    return table;
}();

inline bool verbatim(std::string_view text) {
    const auto flag = [&](std::size_t i) { return kNotVerbatim[static_cast<unsigned char>(text[i])]; };
    // Four at a time, without a branch per character: payloads are mostly
    // long Base64 strings.
    std::uint8_t seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4)
        seen |= static_cast<std::uint8_t>(flag(i) | flag(i + 1) | flag(i + 2) | flag(i + 3));
    for (; i < text.size(); ++i) seen |= flag(i);
    return seen == 0;
}
}  // namespace detail

// `value` as a JSON string.
inline void append_string(std::string& out, std::string_view value) {
    if (!detail::verbatim(value)) {
        // Escapes and non-ASCII (valid or not) are rare here: the library's
        // own serializer gets them exactly right.
        out += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += value;
    out += '"';
}

template <std::integral T>
requires(!std::same_as<T, bool>) void append_integer(std::string& out, T value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// One flat object appended to `out`. Keys must come in ascending order:
// nlohmann::json keeps an object's members sorted by key, and so writes them.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ObjectWriter(ObjectWriter&&) = delete;
    ObjectWriter& operator=(ObjectWriter&&) = delete;
    ~ObjectWriter() = default;

    ObjectWriter& field(std::string_view key, std::string_view value) {
        append_key(key);
        append_string(out_, value);
        return *this;
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>) ObjectWriter& field(std::string_view key, T value) {
        append_key(key);
        append_integer(out_, value);
        return *this;
    }
    void close() { out_ += '}'; }

private:
    void append_key(std::string_view key) {
        assert(first_ || last_key_ < key);
        if (!first_) out_ += ',';
        first_ = false;
        last_key_ = key;
        append_string(out_, key);
        out_ += ':';
    }

    std::string& out_;
    std::string_view last_key_;
    bool first_ = true;
};

}  // namespace kelvarin::sio::json_text
