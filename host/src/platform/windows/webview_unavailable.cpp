// The web view layer of a build without the WebView2 SDK: start-up ends with
// the fatal "web view runtime missing" failure, before any window exists, as
// on a machine without the WebView2 runtime.
#include <stdexcept>

#include "platform/windows/webview_layer.hpp"

namespace kelvarin::platform::windows {

std::unique_ptr<WebViewLayer> create_web_view_layer() {
    throw std::runtime_error("the WebView2 runtime is not available: this build has no WebView2 binding");
}

}  // namespace kelvarin::platform::windows
