#pragma once
// The installed fonts as fontconfig reports them, for the host's font
// matching configuration (graphics/font_matching.hpp).
#include <optional>
#include <string>

#include "graphics/font_matching.hpp"

namespace kelvarin::platform::linux_gtk {

// Asks the system's fontconfig configuration (about 6 ms with warm caches).
graphics::FontFacts probe_font_facts();

// Where the host keeps its configuration: the user's runtime directory, or
// the cache directory when the session has none.
std::string font_config_path();

// Writes through a temporary file and a rename, so a host starting at the
// same moment never reads half a file.
std::optional<std::string> write_file_atomically(const std::string& path, const std::string& content);

}  // namespace kelvarin::platform::linux_gtk
