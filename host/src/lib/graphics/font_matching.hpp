#pragma once
// The page's font stack begins with families no Linux system has
// (-apple-system, BlinkMacSystemFont, "Segoe UI"). WebKit asks fontconfig
// for each of them in every size and weight, rejects what comes back and only
// then reaches the family that wins; before the first paint that costs the
// web process tens of milliseconds. A small configuration, used by the host
// and its WebKit processes only, lets fontconfig answer those names at once
// with the very font WebKit would have ended up with. It includes the
// system's configuration, so the user's own settings still apply.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graphics/workaround.hpp"

namespace kelvarin::graphics {

// The names the page asks for first and Linux systems lack.
inline constexpr const char* kAbsentFamilies[] = {"-apple-system", "BlinkMacSystemFont", "Segoe UI"};
// The next family of the page's stack, a fontconfig alias on Linux.
inline constexpr const char* kSystemUiFamily = "system-ui";

inline constexpr const char* kFontconfigFileVariable = "FONTCONFIG_FILE";
inline constexpr const char* kFontconfigPathVariable = "FONTCONFIG_PATH";

// What the host found out about the installed fonts, the way WebKit judges
// a family: accepted when fontconfig's match has the family the
// configuration put first for it.
struct FontFacts {
    bool absent_families_missing;  // none of kAbsentFamilies is installed
    bool system_ui_accepted;       // WebKit takes system-ui's match
};

// The configuration text, or nullopt when the page's stack reaches an
// installed family before system-ui (then the host leaves fonts alone).
// When system-ui wins, the absent names become system-ui before the
// system's rules run; otherwise sans-serif wins, and fontconfig's answer
// for an absent name (the sans-serif default) carries that name too, so
// WebKit takes it as found.
std::optional<std::string> font_matching_config(const FontFacts& facts, const std::string& system_config);

// Writes `content` to `path` (replacing it); an error message on failure.
using FileWriter = std::function<std::optional<std::string>(const std::string& path, const std::string& content)>;

struct FontOverride {
    std::vector<std::string> set;  // variables the host set (for the opener to drop)
    std::optional<std::string> error;
};

// Unless the user chose a fontconfig file or directory, asks `probe` about
// the fonts (only then: it initialises fontconfig), writes the
// configuration to `path` and names it in FONTCONFIG_FILE. A failed write
// leaves the environment alone and is reported.
FontOverride apply_font_matching_override(const Environment& env, const std::function<FontFacts()>& probe,
                                          const std::string& system_config, const std::string& path,
                                          const FileWriter& write_file);

}  // namespace kelvarin::graphics
