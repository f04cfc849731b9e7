/*
 * Turns a request path into an asset body and a content type. The path becomes a short list of
 * candidate keys, tried in order until one is found in the table and decodes. The type then comes
 * from the body's first bytes if they are recognised, and otherwise from an extension.
 */
#include "content/resolver.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "content/asset_decode.hpp"
#include "text/utf8.hpp"

namespace kelvarin::content {
namespace {

bool is_tag_terminator(std::uint8_t b) { return b == ' ' || b == '>'; }

bool starts_with_ignoring_case(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view pattern) {
    // The subtraction is unsigned, so at must not exceed bytes.size(); looks_like_html stops its
    // index there at the latest.
    if (bytes.size() - at < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (std::toupper(bytes[at + i]) != std::toupper(static_cast<unsigned char>(pattern[i]))) return false;
    }
    return true;
}

bool looks_like_html(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < bytes.size() &&
           (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' || bytes[i] == '\r'))
        ++i;
    // The HTML openers of the WHATWG MIME sniffing table.
    static constexpr std::array<std::string_view, 17> kOpeners = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    // A prefix alone is not enough, and a failed one does not end the search: "<br>" matches "<B"
    // first, but an r follows, so the loop goes on to "<BR", where the closing bracket settles it.
    for (std::string_view opener : kOpeners) {
        if (starts_with_ignoring_case(bytes, i, opener)) {
            const std::size_t next = i + opener.size();
            if (next < bytes.size() && is_tag_terminator(bytes[next])) return true;
        }
    }
    return false;
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> bytes) {
    if (starts_with_bytes(bytes, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (starts_with_bytes(bytes, {'G', 'I', 'F', '8'})) return "image/gif";
    if (starts_with_bytes(bytes, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (looks_like_html(bytes)) return "text/html";
    return std::nullopt;
}

// Only the last segment counts, so "/v1.2/page" has no extension and is a page, while
// "/lib.min.JS" gives "js". A name ending in a dot has an empty extension and falls through to
// application/octet-stream.
std::string content_type_for_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    return "application/octet-stream";
}

// Compares keys exactly and decodes afresh on each call. An asset that fails to decode gives the
// same nullopt as an unknown key, so resolve moves on to its next candidate.
std::optional<std::vector<std::uint8_t>> ContentResolver::decoded(std::string_view key) const {
    for (const EmbeddedAsset& asset : assets_) {
        if (asset.key == key) return decode_asset(asset.compressed);
    }
    return std::nullopt;
}

std::optional<Resolved> ContentResolver::resolve(std::string_view request_path) const {
    std::string_view raw = request_path;
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    const std::string path = text::percent_decode_lossy(raw);

    std::string key;
    if (path.empty()) {
        key = "index.html";
    } else {
        key = path.front() == '/' ? path.substr(1) : path;
    }
    const auto normalised = [](std::string k) { return k.empty() || k.front() != '/' ? "/" + k : k; };

    // For "/docs/" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". For "/"
    // the path is empty and the first candidate is already "/index.html".
    const std::array<std::string, 4> candidates = {normalised(key), normalised(key + ".html"),
                                                   normalised(key + "/index.html"), normalised("index.html")};
    for (const std::string& candidate : candidates) {
        std::optional<std::vector<std::uint8_t>> body = decoded(candidate);
        if (!body) continue;
        // A fallback serves a page, whatever extension the request carried.
        const bool exact = candidate == candidates.front();
        // A request for "/gone.js" answered by "/index.html" is typed by the candidate, not as a
        // script. For the root, path is empty here, which has no dot and so gives text/html.
        std::string type = sniff_content_type(*body).value_or(content_type_for_path(exact ? path : candidate));
        return Resolved{candidate, std::move(type), std::move(*body)};
    }
    return std::nullopt;
}

}  // namespace kelvarin::content
