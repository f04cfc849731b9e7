#pragma once
// The Linux host: a GTK3 window with a WebKitGTK 4.1 web view serving the
// embedded content from the private scheme kelvarin://app.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backend.hpp"
#include "content/resolver.hpp"

// GTK's and WebKit's own declarations, so that this header needs neither.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace kelvarin::platform::linux_gtk {

class GtkBackend final : public app::Backend {
public:
    // `automation`: let WebKitWebDriver drive the window (test builds only).
    // `host_only_variables`: environment the host set for itself and its web
    // processes, kept from the programs it opens for the user.
    explicit GtkBackend(bool automation, std::vector<std::string> host_only_variables = {});
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void build(const app::AppContext& context, bridge::Bridge& bridge) override;
    void create_window() override;
    int run_event_loop(std::function<void()> on_ready) override;
    void quit(int status) override;
    std::shared_ptr<protection::SecretProtector> secret_protector() override;
    std::string user_data_folder() const override;

    std::optional<bridge::Result> window_command(const std::string& command, const nlohmann::json& args) override;
    std::optional<std::string> open_with_default_handler(const std::string& uri) override;
    std::optional<std::string> reveal_in_folder(const std::string& path) override;
    std::string host_framework_version() const override;
    void post_to_ui(std::function<void()> task) override;

    // Called from the C callbacks.
    void serve(void* request);
    bool receive_message(void* value, void* reply);
    WebKitWebView* web_view_for_automation();
    void close_window();
    const app::AppContext& context() const { return *context_; }

private:
    std::string current_origin() const;

    bool automation_;
    std::vector<std::string> host_only_variables_;
    const app::AppContext* context_ = nullptr;
    bridge::Bridge* bridge_ = nullptr;
    std::unique_ptr<content::ContentResolver> resolver_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    int exit_status_ = 0;
    bool running_ = false;
};

}  // namespace kelvarin::platform::linux_gtk
