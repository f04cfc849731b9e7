#pragma once
// Answers a content request from the embedded assets: the path is normalised,
// looked up with the page as the final fallback, decoded and typed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/embedded_assets.hpp"

namespace kelvarin::content {

struct Resolved {
    std::string key;  // the asset that answered, e.g. "/index.html"
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// Content type recognised from the bytes themselves (HTML and the common
// image formats), or nullopt when the format is not recognisable.
std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> bytes);

// Content type from the extension of a path; a path without one is a page.
std::string content_type_for_path(std::string_view path);

class ContentResolver {
public:
    explicit ContentResolver(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

    // nullopt means not found.
    std::optional<Resolved> resolve(std::string_view request_path) const;

private:
    std::optional<std::vector<std::uint8_t>> decoded(std::string_view key) const;

    std::span<const EmbeddedAsset> assets_;
};

}  // namespace kelvarin::content
