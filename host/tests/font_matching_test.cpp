/*
 * Checks when the host points fontconfig at its own configuration file, and what that file does to
 * font matching. The table cases run apply_font_matching_override against a map of variables, a
 * canned probe and a writer that only records, so no real variable or file changes. The remaining
 * tests take the XML from font_matching_config; two of them load it into fontconfig and compare
 * its answers with those of the system configuration, so their results depend on the fonts
 * installed on the machine.
 */
#include "graphics/font_matching.hpp"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment_fake.hpp"

using kelvarin::graphics::apply_font_matching_override;
using kelvarin::graphics::Environment;
using kelvarin::graphics::font_matching_config;
using kelvarin::graphics::FontFacts;

namespace {

constexpr const char* kSystemConfig = "/etc/fonts/fonts.conf";
// Nothing is created here: the fake writer only compares the path. kSystemConfig, in contrast, is
// really read by the tests that load the XML.
constexpr const char* kPath = "/run/user/1000/kelvarin-fontconfig.conf";

// One row of the table: before, facts and write_error are fed in, and the other fields after name
// are the expected outcome.
struct OverrideCase {
    // CaseName replaces each character that is not a letter or digit with an underscore, so
    // "sans-serif wins" becomes sans_serif_wins. Names must stay distinct after that.
    const char* name;
    std::map<std::string, std::string> before;
    FontFacts facts;
    // What the fake writer returns; nullopt means the write succeeded.
    std::optional<std::string> write_error;
    bool probed;
    // True when the writer was called, even if it then reported an error, as in the last row.
    bool written;
    std::map<std::string, std::string> after;
    std::vector<std::string> set_by_host;  // what the host must keep from programs it opens
    bool reports_error;
};

// In the rows where the user has set a variable, probed is false: the choice is respected before
// any font is looked up. An empty value counts too, because the map returns an empty string for it
// and not nullopt. After a failed write the variable must stay unset, since it would name a file
// that was not written.
const OverrideCase kOverrideCases[] = {
    {"sans-serif wins",
     {},
     {true, false},
     std::nullopt,
     true,
     true,
     {{"FONTCONFIG_FILE", kPath}},
     {"FONTCONFIG_FILE"},
     false},
    {"system-ui wins",
     {},
     {true, true},
     std::nullopt,
     true,
     true,
     {{"FONTCONFIG_FILE", kPath}},
     {"FONTCONFIG_FILE"},
     false},
    // Segoe UI copied from Windows: the page's stack stops there, as before.
    {"an absent family is installed", {}, {false, false}, std::nullopt, true, false, {}, {}, false},
    {"user's file kept",
     {{"FONTCONFIG_FILE", "/home/u/fonts.conf"}},
     {true, false},
     std::nullopt,
     false,
     false,
     {{"FONTCONFIG_FILE", "/home/u/fonts.conf"}},
     {},
     false},
    {"user's directory kept",
     {{"FONTCONFIG_PATH", "/opt/fonts"}},
     {true, false},
     std::nullopt,
     false,
     false,
     {{"FONTCONFIG_PATH", "/opt/fonts"}},
     {},
     false},
    {"empty user value counts as set",
     {{"FONTCONFIG_FILE", ""}},
     {true, false},
     std::nullopt,
     false,
     false,
     {{"FONTCONFIG_FILE", ""}},
     {},
     false},
    {"failed write leaves fonts alone", {}, {true, false}, "cannot write: read-only", true, true, {}, {}, true},
};

class FontMatchingOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(FontMatchingOverride, SetsTheFileOnlyWhenSafeAndUnchosen) {
    const OverrideCase& c = GetParam();
    // A copy, because the environment writes into it and the table is const.
    std::map<std::string, std::string> vars = c.before;
    Environment env = kelvarin::testing::map_environment(vars);
    bool probed = false;
    std::optional<std::string> written;
    const auto result = apply_font_matching_override(
        env,
        [&] {
            probed = true;
            return c.facts;
        },
        kSystemConfig, kPath,
        [&](const std::string& path, const std::string& content) {
            EXPECT_EQ(path, kPath);
            // Recorded before the error is returned, so a failed write still counts as attempted.
            written = content;
            return c.write_error;
        });
    // Comparing the whole map also catches a variable that was set or changed unexpectedly.
    EXPECT_EQ(vars, c.after);
    EXPECT_EQ(result.set, c.set_by_host);
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(written.has_value(), c.written);
    EXPECT_EQ(result.error.has_value(), c.reports_error);
    if (written) {
        // The written file must pull in the system configuration, and ignore_missing="no" makes
        // its absence an error instead of silently losing the system's rules.
        EXPECT_NE(written->find(std::string("<include ignore_missing=\"no\">") + kSystemConfig + "</include>"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FontMatchingOverride, ::testing::ValuesIn(kOverrideCases),
                         kelvarin::testing::CaseName());

TEST(FontMatchingConfig, EscapesTheIncludedPath) {
    // An ampersand or angle bracket copied raw into the XML would break it, so the path must
    // arrive as entities.
    const std::optional<std::string> config = font_matching_config({true, false}, "/opt/a&b<c>/fonts.conf");
    ASSERT_TRUE(config);
    EXPECT_NE(config->find("<include ignore_missing=\"no\">/opt/a&amp;b&lt;c&gt;/fonts.conf</include>"),
              std::string::npos);
}

// The configuration as fontconfig itself reads it, over this machine's
// fonts: what WebKit gets for each name, and whether it would keep it.
struct ConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using ConfigPtr = std::unique_ptr<FcConfig, ConfigDeleter>;
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

// The outcome of one font lookup. If "No Such Family" is asked for and the best font is named
// DejaVu Sans, file is that font's path and kept is false.
struct Answer {
    std::string first_family;  // after configuration, what WebKit compares with
    std::string file;          // the font matched
    bool kept;                 // the match is named first_family
};

// Runs the usual fontconfig sequence: build a pattern, apply the configuration's rules, fill in
// defaults, then match. FcFontMatch expects both substitutions to have been done.
Answer answer(FcConfig* config, const char* family) {
    PatternPtr pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcChar8* first = nullptr;
    // Read after substitution, because a rule may have put another family in front of the one
    // asked for. The pointer belongs to pattern, so it is valid only while pattern lives; Answer
    // takes a copy.
    FcPatternGetString(pattern.get(), FC_FAMILY, 0, &first);
    FcResult result = FcResultNoMatch;
    PatternPtr match(FcFontMatch(config, pattern.get(), &result));
    Answer a{reinterpret_cast<const char*>(first), "", false};
    // Without a match, file stays empty and kept stays false.
    if (!match) return a;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) == FcResultMatch)
        a.file = reinterpret_cast<const char*>(file);
    // The match's first family, the one every WebKit version compares.
    FcChar8* got = nullptr;
    a.kept =
        FcPatternGetString(match.get(), FC_FAMILY, 0, &got) == FcResultMatch && FcStrCmpIgnoreCase(got, first) == 0;
    return a;
}

// Builds a configuration from XML text alone, without touching the process's current one. Returns
// null if a step fails, and the smart pointer frees the partial configuration.
ConfigPtr load(const std::string& xml) {
    ConfigPtr config(FcConfigCreate());
    if (!config) return nullptr;
    if (FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) == FcFalse)
        return nullptr;
    // Parsing only collects rules and font directories; the fonts must be scanned before anything
    // can match.
    if (FcConfigBuildFonts(config.get()) == FcFalse) return nullptr;
    return config;
}

TEST(FontMatchingConfig, AbsentNamesGetTheFontTheStackEndsWith) {
    ConfigPtr system(FcInitLoadConfigAndFonts());
    ASSERT_TRUE(system);
    for (const char* family : kelvarin::graphics::kAbsentFamilies) {
        // With one of these families installed, the system already answers it by name and there is
        // nothing to compare, so the test is skipped.
        if (answer(system.get(), family).kept) GTEST_SKIP() << family << " is installed here";
    }
    const Answer system_ui = answer(system.get(), kelvarin::graphics::kSystemUiFamily);
    // The font expected for the absent names: system-ui's if its match is kept, otherwise the one
    // for sans-serif.
    const Answer winner = system_ui.kept ? system_ui : answer(system.get(), "sans-serif");
    ASSERT_FALSE(winner.file.empty());

    // The first fact is true because the loop above found none of the families installed; the
    // second is measured on this machine.
    const std::optional<std::string> xml = font_matching_config({true, system_ui.kept}, kSystemConfig);
    ASSERT_TRUE(xml);
    ConfigPtr ours = load(*xml);
    ASSERT_TRUE(ours) << *xml;
    for (const char* family : kelvarin::graphics::kAbsentFamilies) {
        const Answer a = answer(ours.get(), family);
        // The match must also carry the name compared, not just be the right file, or kept would
        // be false.
        EXPECT_TRUE(a.kept) << family;
        EXPECT_EQ(a.file, winner.file) << family;
    }
    // Every other name is answered as the system answers it.
    for (const char* family : {"sans-serif", "serif", "monospace", "system-ui", "DejaVu Sans", "No Such Family"}) {
        const Answer want = answer(system.get(), family);
        const Answer got = answer(ours.get(), family);
        EXPECT_EQ(got.file, want.file) << family;
        EXPECT_EQ(got.kept, want.kept) << family;
    }
}

// On a desktop whose system-ui font is installed (Cantarell on GNOME) the
// absent names must be answered exactly like system-ui: same font, same
// verdict. Checked on this machine's fonts whatever system-ui finds here.
TEST(FontMatchingConfig, SystemUiRulesAnswerLikeSystemUi) {
    ConfigPtr system(FcInitLoadConfigAndFonts());
    ASSERT_TRUE(system);
    const Answer want = answer(system.get(), kelvarin::graphics::kSystemUiFamily);
    // Both facts are forced to true, so the system-ui rules are generated even where system-ui has
    // no font of its own.
    const std::optional<std::string> xml = font_matching_config({true, true}, kSystemConfig);
    ASSERT_TRUE(xml);
    ConfigPtr ours = load(*xml);
    ASSERT_TRUE(ours) << *xml;
    for (const char* family : kelvarin::graphics::kAbsentFamilies) {
        const Answer got = answer(ours.get(), family);
        // The family after substitution must agree as well. kept may be false here, as long as it
        // is false for system-ui too.
        EXPECT_EQ(got.first_family, want.first_family) << family;
        EXPECT_EQ(got.file, want.file) << family;
        EXPECT_EQ(got.kept, want.kept) << family;
    }
}

}  // namespace
