#pragma once
// The Windows host: a Win32 window hosting the web view layer, DPAPI for the
// key file's secrets, the Roaming AppData folder for the data directory.
#include <memory>

#include "app/backend.hpp"
#include "content/resolver.hpp"
#include "platform/windows/webview_layer.hpp"

namespace kelvarin::platform::windows {

class WindowsBackend final : public app::Backend {
public:
    explicit WindowsBackend(bool automation);
    ~WindowsBackend() override;

    void build(const app::AppContext& context, bridge::Bridge& bridge) override;
    void create_window() override;
    int run_event_loop(std::function<void()> on_ready) override;
    void quit(int status) override;
    std::shared_ptr<protection::SecretProtector> secret_protector() override;
    std::string user_data_folder() const override;

    std::optional<bridge::Result> window_command(const std::string& command, const nlohmann::json& args) override;
    std::optional<std::string> open_with_default_handler(const std::string& uri) override;
    std::optional<std::string> reveal_in_folder(const std::string& path) override;
    std::string host_framework_version() const override { return "WebView2"; }
    void post_to_ui(std::function<void()> task) override;

    void on_destroyed();
    void on_resized();
    void run_posted();

private:
    const app::AppContext* context_ = nullptr;
    bridge::Bridge* bridge_ = nullptr;
    std::unique_ptr<content::ContentResolver> resolver_;
    std::unique_ptr<WebViewLayer> web_view_;
    HWND window_ = nullptr;
    DWORD ui_thread_ = 0;
    int exit_status_ = 0;
};

// DPAPI (CryptProtectData) for the current user.
std::shared_ptr<protection::SecretProtector> make_dpapi_protector();

}  // namespace kelvarin::platform::windows
