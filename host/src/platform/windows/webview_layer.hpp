#pragma once
// The seam where the Windows web view plugs in. This build machine has no
// WebView2 SDK, so the only implementation here is one that says so; a real
// binding implements this interface and is returned by create_web_view_layer.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

namespace kelvarin::platform::windows {

struct WebViewCallbacks {
    // A request for a path under the content origin -> body and content type,
    // or false for not found.
    std::function<bool(const std::string& path, std::string& body, std::string& type)> serve;
    // A bridge message from the page; `reply(ok, text)` answers it.
    std::function<void(const std::string& origin, const std::string& message,
                       std::function<void(bool ok, const std::string& text)> reply)> message;
};

class WebViewLayer {
public:
    virtual ~WebViewLayer() = default;
    // Attaches the web view to `parent`, installs the scripts and navigates
    // to `entry_url`. Throws std::runtime_error.
    virtual void attach(HWND parent, const std::string& entry_url, const std::vector<std::string>& scripts,
                        WebViewCallbacks callbacks) = 0;
    virtual void resize(RECT bounds) = 0;
};

// Throws std::runtime_error when no web view runtime is available.
std::unique_ptr<WebViewLayer> create_web_view_layer();

}  // namespace kelvarin::platform::windows
