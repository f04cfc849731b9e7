/*
 * Reports how fontconfig resolves a few family names, and picks the path of the host's own font
 * configuration and writes it. The probe loads fontconfig first, then asks for each family whether
 * the best match really carries the wanted name, and turns the answers into two flags. Nothing is
 * thrown on failure: a probe that cannot start leaves both flags false, and a failed write comes
 * back as text.
 */
#include "font_facts.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <cerrno>
#include <memory>

#include "glib_error.hpp"

namespace kelvarin::platform::linux_gtk {
namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

// Substitution edits the pattern in place and must come before the match: the configured rules go
// first, then the defaults fill what is still unset.
PatternPtr configured_pattern(const char* family) {
    PatternPtr pattern(FcPatternCreate());
    if (!pattern) return nullptr;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    return pattern;
}

// WebKit's test: the match has the family the configuration put first.
bool accepted(const char* family) {
    PatternPtr pattern = configured_pattern(family);
    if (!pattern) return false;
    FcChar8* wanted = nullptr;
    // Read after substitution, so a family the configuration puts in front is what counts. The
    // string belongs to pattern, which must outlive the loop.
    if (FcPatternGetString(pattern.get(), FC_FAMILY, 0, &wanted) != FcResultMatch) return false;
    FcResult result = FcResultNoMatch;
    PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match) return false;
    FcChar8* got = nullptr;
    // A font may carry several family names, so each is compared until the index runs out.
    for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &got) == FcResultMatch; ++i) {
        if (FcStrCmpIgnoreCase(got, wanted) == 0) return true;
    }
    return false;
}

}  // namespace

graphics::FontFacts probe_font_facts() {
    graphics::FontFacts facts{true, false};
    if (FcInit() == FcFalse) {
        // Without a configuration nothing is known: claim nothing is safe.
        facts.absent_families_missing = false;
        return facts;
    }
    for (const char* family : graphics::kAbsentFamilies) {
        if (accepted(family)) facts.absent_families_missing = false;
    }
    facts.system_ui_accepted = accepted(graphics::kSystemUiFamily);
    return facts;
}

std::string font_config_path() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime != nullptr && runtime[0] != '\0' ? runtime : g_get_user_cache_dir();
    return dir + "/kelvarin-fontconfig.conf";
}

std::optional<std::string> write_file_atomically(const std::string& path, const std::string& content) {
    // A fresh home may have no cache directory yet.
    gchar* dir = g_path_get_dirname(path.c_str());
    const int made = g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    if (made != 0) return "cannot create the directory of " + path + ": " + g_strerror(errno);
    GErrorPtr error;
    // g_file_set_contents writes a temporary file and renames it.
    if (g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()), GErrorOut(error)))
        return std::nullopt;
    return "cannot write " + path + ": " + error_message(error);
}

}  // namespace kelvarin::platform::linux_gtk
