/*
 * Runs two tables of cases against the functions that adjust graphics environment variables, with
 * a map in place of the process environment. Each test fills a map from its row, wraps it in an
 * Environment, calls the function and compares the map afterwards. The first table covers the
 * work-around for Wayland with NVIDIA and also checks whether the driver's version file was asked
 * for. The second covers the software rendering defaults and also checks the returned list of
 * variable names.
 */
#include "graphics/workaround.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment_fake.hpp"
#include "graphics/software_rendering.hpp"

using kelvarin::graphics::apply_graphics_workaround;
using kelvarin::graphics::Environment;
using kelvarin::graphics::FileReader;

namespace {

struct Case {
    const char* name;
    // Value of XDG_SESSION_TYPE; nullopt leaves it unset.
    std::optional<std::string> session;
    std::optional<std::string> version_file;  // nullopt: cannot be read
    std::optional<std::string> prior;         // WEBKIT_DISABLE_DMABUF_RENDERER before
    std::optional<std::string> expected;      // ... and after
    // Whether the version file should be asked for: true in the rows whose session is exactly
    // "wayland", even if the read then fails.
    bool file_read;
};

// Both matches are exact in case: "Wayland" and "nvidia" change nothing, while "NVIDIA" may stand
// anywhere in the text. In the last row 0xC3 needs a continuation byte and 0x28 is not one, so the
// file is passed over although it contains "NVIDIA".
const Case kCases[] = {
    {"unset session", std::nullopt, "NVIDIA", std::nullopt, std::nullopt, false},
    {"capital W", "Wayland", "NVIDIA", std::nullopt, std::nullopt, false},
    {"trailing space", "wayland ", "NVIDIA", std::nullopt, std::nullopt, false},
    {"x11 with NVIDIA present", "x11", "NVRM version: NVIDIA UNIX Kernel Module", std::nullopt, std::nullopt, false},
    {"session not UTF-8", std::string("wayland\xff", 8), "NVIDIA", std::nullopt, std::nullopt, false},
    {"file is exactly NVIDIA", "wayland", "NVIDIA", std::nullopt, "1", true},
    {"driver line", "wayland", "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.54\n", std::nullopt, "1", true},
    {"lower-case driver name", "wayland", "nvidia kernel module", std::nullopt, std::nullopt, true},
    {"user's 0 replaced", "wayland", "NVIDIA", "0", "1", true},
    {"user's 0 kept without NVIDIA", "wayland", "Mesa", "0", "0", true},
    {"file missing", "wayland", std::nullopt, std::nullopt, std::nullopt, true},
    {"file not UTF-8", "wayland", std::string("NVIDIA \xc3\x28", 9), std::nullopt, std::nullopt, true},
};

class GraphicsWorkaround : public ::testing::TestWithParam<Case> {};

TEST_P(GraphicsWorkaround, SetsTheVariableOnlyForWaylandWithNvidia) {
    const Case& c = GetParam();
    std::map<std::string, std::string> vars;
    if (c.session) vars["XDG_SESSION_TYPE"] = *c.session;
    if (c.prior) vars["WEBKIT_DISABLE_DMABUF_RENDERER"] = *c.prior;
    // The checks below look in vars, so whatever the function sets through env has to end up in
    // this map.
    Environment env = kelvarin::testing::map_environment(vars);
    bool read = false;
    // Stands in for the file system: notes that it was called and hands back the row's text, or
    // nullopt for a file that cannot be read.
    FileReader reader = [&](const char* path) {
        EXPECT_STREQ(path, "/proc/driver/nvidia/version");
        read = true;
        return c.version_file;
    };

    const bool applied = apply_graphics_workaround(env, reader);

    const auto it = vars.find("WEBKIT_DISABLE_DMABUF_RENDERER");
    // Uses the iterator from find, since operator[] would insert an empty value and make an unset
    // variable look set.
    const std::optional<std::string> after = it == vars.end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(after, c.expected);
    // The result says whether the work-around was applied, not whether the variable has a value:
    // the row that keeps the user's "0" expects false.
    EXPECT_EQ(applied, c.expected == std::optional<std::string>("1"));
    EXPECT_EQ(read, c.file_read);
}

INSTANTIATE_TEST_SUITE_P(Table, GraphicsWorkaround, ::testing::ValuesIn(kCases), kelvarin::testing::CaseName());

}  // namespace

namespace {

using kelvarin::graphics::apply_software_rendering_defaults;

// before and after are whole environments and are compared as such, so a variable set beyond those
// listed fails the case.
struct DefaultsCase {
    const char* name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    // Compared as a vector, so the order counts as well as the names. Variables already present in
    // before are not listed.
    std::vector<std::string> set_by_host;  // what the host must keep from programs it opens
};

// Taken from the library's constant, so the expected values follow it if it changes.
constexpr const char* kNoNode = kelvarin::graphics::kNoRenderNode;

// A variable present in before keeps its value, even an empty one. The render node depends on a
// second variable too: with WEBKIT_DISABLE_DMABUF_RENDERER at "0" it stays unset, while with "1"
// or an empty value it is filled in.
const DefaultsCase kDefaultsCases[] = {
    {"nothing set",
     {},
     {{"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode}},
     {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
    {"user wants GL in GDK",
     {{"GDK_GL", "always"}},
     {{"GDK_GL", "always"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode}},
     {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
    {"user's 0 for WebKit kept",
     {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
     {{"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode}},
     {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
    // The user's DMA-BUF renderer needs WebKit's own choice of render node.
    {"user's DMA-BUF renderer keeps the node unnamed",
     {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
     {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
     {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE"}},
    // As the graphics work-around leaves it on Wayland with NVIDIA.
    {"renderer already off: only the node named",
     {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
     {{"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode}},
     {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
    {"user's render node kept",
     {{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}},
     {{"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}},
     {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}},
    // WebKit reads an empty WEBKIT_DISABLE_DMABUF_RENDERER as "off" too.
    {"empty values count as set",
     {{"GDK_GL", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", ""}, {"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
     {{"GDK_GL", ""},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", ""},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", ""},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode}},
     {"WEBKIT_WEB_RENDER_DEVICE_FILE"}},
    {"other variables untouched",
     {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
     {{"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoNode},
      {"LIBGL_ALWAYS_SOFTWARE", "1"}},
     {"GDK_GL", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}},
};

class SoftwareRenderingDefaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(SoftwareRenderingDefaults, FillsOnlyWhatTheUserLeftUnset) {
    const DefaultsCase& c = GetParam();
    // A copy, because the function changes the map and the row is const.
    std::map<std::string, std::string> vars = c.before;
    Environment env = kelvarin::testing::map_environment(vars);
    const std::vector<std::string> set = apply_software_rendering_defaults(env);
    EXPECT_EQ(vars, c.after);
    EXPECT_EQ(set, c.set_by_host);
}

INSTANTIATE_TEST_SUITE_P(Table, SoftwareRenderingDefaults, ::testing::ValuesIn(kDefaultsCases),
                         kelvarin::testing::CaseName());

}  // namespace
