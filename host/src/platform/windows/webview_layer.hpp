#pragma once
// The seam where the Windows web view plugs in. This build machine has no
// WebView2 SDK, so the build links a stand-in (webview_unavailable.cpp) that
// reports the web view as unavailable; a real binding implements this
// interface and is returned by create_web_view_layer.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/context.hpp"

namespace kelvarin::platform::windows {

struct WebViewSettings {
    std::string entry_url;                 // under app::kContentOrigin
    std::vector<app::PageScript> scripts;  // installed at document start
    std::string user_data_folder;          // the web view's own profile; must be writable
    bool zoom_shortcuts = false;           // false: Ctrl +/-/0 and Ctrl+wheel do nothing
    // true: F5 and Ctrl+R, each without other modifiers, reload the page (the
    // app's failure texts ask for a refresh); no other browser key navigates.
    bool reload_shortcuts = true;
    bool host_file_drop = true;  // true: dropped files never reach the page
    bool automation = false;     // test builds: allow remote automation
};

struct WebViewCallbacks {
    // A request for a path under the content origin -> body and content type,
    // or false for not found. Requests for any other origin are never served.
    std::function<bool(const std::string& path, std::string& body, std::string& type)> serve;
    // A bridge message from a page of `origin`; `reply(ok, text)` answers it,
    // exactly once, on the UI thread.
    std::function<void(const std::string& origin, const std::string& message,
                       std::function<void(bool ok, const std::string& text)> reply)>
        message;
    // The web view failed after attach() returned (its creation completes
    // asynchronously); the host ends start-up as a fatal failure.
    std::function<void(const std::string& error)> failed;
};

class WebViewLayer {
public:
    virtual ~WebViewLayer() = default;
    // Attaches the web view to `parent`, installs the scripts and navigates to
    // the entry page. Throws std::runtime_error.
    virtual void attach(HWND parent, const WebViewSettings& settings, WebViewCallbacks callbacks) = 0;
    // The parent's client area changed.
    virtual void resize(RECT bounds) = 0;
};

// Throws std::runtime_error when no web view runtime is available, before any
// window exists.
std::unique_ptr<WebViewLayer> create_web_view_layer();

}  // namespace kelvarin::platform::windows
