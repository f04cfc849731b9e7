#pragma once
// The application context: everything the host needs to open the window and
// serve the page, built once at start-up and read-only afterwards.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "content/embedded_assets.hpp"
#include "permissions/permissions.hpp"

namespace kelvarin::app {

struct Identity {
    std::string product_name = "kelvarin-desktop";
    std::string version = "0.1.0";
    std::string identifier = "com.pellomarsin.kelvarin-desktop";
};

struct PackageInfo {
    std::string name = "kelvarin-desktop";
    int major = 0;
    int minor = 1;
    int patch = 0;
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Kelvarin";
    int width = 600;  // inner size, logical pixels
    int height = 700;
    bool resizable = true;
    bool decorations = true;
    bool zoom_shortcuts = false;
    bool host_file_drop = true;  // the host takes dropped files; the page never sees them
};

struct Icon {
    int width = 96;
    int height = 96;
    std::vector<std::uint8_t> rgba;  // top row first, 4 bytes per pixel
};

// A script the host installs into pages at document start.
struct PageScript {
    std::string source;
    bool main_frame_only = true;
    std::string world;                    // empty: the page's own world
    std::vector<std::string> allow_list;  // URL patterns; empty: every page
};

inline constexpr const char* kContentScheme = "kelvarin";
inline constexpr const char* kContentHost = "app";
#if defined(_WIN32)
// WebView2 serves the content under plain http with a ".localhost" host name,
// which it treats as a secure context; the same origin on every run.
inline constexpr const char* kContentOrigin = "http://kelvarin.localhost";
inline constexpr const char* kEntryUrl = "http://kelvarin.localhost/";
#else
inline constexpr const char* kContentOrigin = "kelvarin://app";
inline constexpr const char* kEntryUrl = "kelvarin://app/";
#endif
inline constexpr const char* kBridgeWorld = "kelvarin-bridge";
inline constexpr const char* kBridgeHandler = "kelvarinHost";

struct AppContext {
    Identity identity;
    PackageInfo package;
    WindowConfig window;
    permissions::PermissionSet permissions = permissions::PermissionSet::application_default(kContentOrigin);
    std::span<const content::EmbeddedAsset> assets;
    Icon icon;
    std::vector<PageScript> scripts;
};

AppContext build_app_context();

// The icon compiled in from host/icons, or a generated stand-in when the
// build had none; always 96 x 96 RGBA.
Icon application_icon();

}  // namespace kelvarin::app
