/*
 * Accepts a store name only as one plain file name of 1 to 255 UTF-8 bytes, and turns a store's
 * JSON into the text of its file; neither function touches the disk.
 */
#include "store/store_file.hpp"
#include "text/utf8.hpp"

namespace kelvarin::store {

bool is_valid_store_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (!text::is_valid_utf8(name)) return false;
    if (name.front() == '.') return false;  // ".", "..", hidden and side files
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::string serialise_store(const nlohmann::json& object) {
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvarin::store
