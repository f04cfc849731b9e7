#pragma once
// The Windows host: a Win32 window hosting the web view layer, DPAPI for the
// key file's secrets, the Roaming AppData folder for the data directory.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>

#include "app/backend.hpp"
#include "content/resolver.hpp"
#include "platform/windows/webview_layer.hpp"

namespace kelvarin::platform::windows {

// COM in a single-threaded apartment on the UI thread, for as long as the
// backend lives: the shell calls and WebView2 need it.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool initialized_ = false;
};

class WindowsBackend final : public app::Backend {
public:
    explicit WindowsBackend(bool automation);
    ~WindowsBackend() override;
    WindowsBackend(const WindowsBackend&) = delete;
    WindowsBackend& operator=(const WindowsBackend&) = delete;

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
    // Any thread; the task runs on the UI thread.
    void post_to_ui(std::function<void()> task) override;

    // Window procedure hooks, on the UI thread.
    void on_destroyed();
    void on_resized();
    void run_posted();

private:
    void web_view_failed(const std::string& error);

    ComApartment com_;  // first member: outlives the web view
    bool automation_;
    const app::AppContext* context_ = nullptr;
    bridge::Bridge* bridge_ = nullptr;
    std::unique_ptr<content::ContentResolver> resolver_;
    std::unique_ptr<WebViewLayer> web_view_;
    bool classes_registered_ = false;
    HWND window_ = nullptr;
    // A message-only window that runs posted tasks: created before any worker
    // posts, alive until the backend goes, and (unlike thread messages) never
    // dropped by the modal loops of moving or resizing the window.
    std::atomic<HWND> dispatcher_{nullptr};
    std::mutex posted_mutex_;
    std::queue<std::function<void()>> posted_;
    int exit_status_ = 0;
};

}  // namespace kelvarin::platform::windows
