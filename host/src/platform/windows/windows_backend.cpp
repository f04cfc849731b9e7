#include "platform/windows/windows_backend.hpp"

#include <shellapi.h>
#include <shlobj.h>

#include <mutex>
#include <queue>
#include <stdexcept>

namespace kelvarin::platform::windows {
namespace {

constexpr UINT kRunPosted = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"KelvarinMainWindow";

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::mutex posted_mutex;
std::queue<std::function<void()>> posted;

// No WebView2 SDK on this build machine: the layer reports the runtime as
// missing, which makes start-up fail with status 101 as it would on a
// machine without the runtime.
class MissingWebView final : public WebViewLayer {
public:
    void attach(HWND, const std::string&, const std::vector<std::string>&, WebViewCallbacks) override {
        throw std::runtime_error("the WebView2 runtime is not available");
    }
    void resize(RECT) override {}
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_SIZE:
            if (self != nullptr) self->on_resized();
            return 0;
        case WM_DESTROY:
            if (self != nullptr) self->on_destroyed();
            return 0;
        case kRunPosted:
            if (self != nullptr) self->run_posted();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::unique_ptr<WebViewLayer> create_web_view_layer() { return std::make_unique<MissingWebView>(); }

WindowsBackend::WindowsBackend(bool) : ui_thread_(GetCurrentThreadId()) {}
WindowsBackend::~WindowsBackend() = default;

std::string WindowsBackend::user_data_folder() const {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) {
        CoTaskMemFree(path);
        throw std::runtime_error("no Roaming AppData folder");
    }
    std::string out = narrow(path);
    CoTaskMemFree(path);
    return out;
}

std::shared_ptr<protection::SecretProtector> WindowsBackend::secret_protector() { return make_dpapi_protector(); }

void WindowsBackend::build(const app::AppContext& context, bridge::Bridge& bridge) {
    context_ = &context;
    bridge_ = &bridge;
    resolver_ = std::make_unique<content::ContentResolver>(context.assets);
    web_view_ = create_web_view_layer();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0) throw std::runtime_error("failed to register the window class");
}

void WindowsBackend::create_window() {
    const app::WindowConfig& config = context_->window;
    // Inner size in logical pixels, scaled by the display's factor.
    const UINT dpi = GetDpiForSystem();
    RECT rect{0, 0, MulDiv(config.width, static_cast<int>(dpi), 96), MulDiv(config.height, static_cast<int>(dpi), 96)};
    AdjustWindowRectEx(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0);
    window_ = CreateWindowExW(0, kWindowClass, widen(config.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) throw std::runtime_error("failed to create the window");

    std::vector<std::string> scripts;
    for (const app::PageScript& s : context_->scripts) scripts.push_back(s.source);
    WebViewCallbacks callbacks;
    callbacks.serve = [this](const std::string& path, std::string& body, std::string& type) {
        const auto resolved = resolver_->resolve(path);
        if (!resolved) return false;
        body.assign(resolved->body.begin(), resolved->body.end());
        type = resolved->content_type;
        return true;
    };
    callbacks.message = [this](const std::string& origin, const std::string& message,
                               std::function<void(bool, const std::string&)> reply) {
        bridge_->handle({origin, context_->window.label}, message, [reply](bridge::Result r) {
            reply(r.ok, r.ok ? (r.value ? r.value->dump() : std::string()) : r.error);
        });
    };
    web_view_->attach(window_, app::kEntryUrl, scripts, std::move(callbacks));
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
}

void WindowsBackend::on_resized() {
    if (window_ == nullptr || !web_view_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    web_view_->resize(bounds);
}

void WindowsBackend::on_destroyed() {
    window_ = nullptr;
    PostQuitMessage(0);
}

int WindowsBackend::run_event_loop(std::function<void()> on_ready) {
    on_ready();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return exit_status_;
}

void WindowsBackend::quit(int status) {
    exit_status_ = status;
    PostQuitMessage(status);
}

void WindowsBackend::post_to_ui(std::function<void()> task) {
    {
        std::lock_guard lock(posted_mutex);
        posted.push(std::move(task));
    }
    if (window_ != nullptr) PostMessageW(window_, kRunPosted, 0, 0);
}

void WindowsBackend::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(posted_mutex);
            if (posted.empty()) return;
            task = std::move(posted.front());
            posted.pop();
        }
        task();
    }
}

std::optional<bridge::Result> WindowsBackend::window_command(const std::string& command, const nlohmann::json&) {
    if (window_ == nullptr) return bridge::Result::failure("the window is closed");
    if (command == "window.title") {
        wchar_t title[256];
        GetWindowTextW(window_, title, 256);
        return bridge::Result::success(nlohmann::json(narrow(title)));
    }
    if (command == "window.inner_size") {
        RECT r{};
        GetClientRect(window_, &r);
        return bridge::Result::success(nlohmann::json{{"width", r.right - r.left}, {"height", r.bottom - r.top}});
    }
    if (command == "window.is_maximized") return bridge::Result::success(nlohmann::json(IsZoomed(window_) != FALSE));
    if (command == "window.is_minimized") return bridge::Result::success(nlohmann::json(IsIconic(window_) != FALSE));
    if (command == "window.is_visible") return bridge::Result::success(nlohmann::json(IsWindowVisible(window_) != FALSE));
    if (command == "window.toggle_maximize") {
        ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
        return bridge::Result::success();
    }
    return std::nullopt;
}

std::optional<std::string> WindowsBackend::open_with_default_handler(const std::string& uri) {
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return std::nullopt;
    return "failed to open " + uri + ": error " + std::to_string(rc);
}

std::optional<std::string> WindowsBackend::reveal_in_folder(const std::string& path) {
    const std::wstring args = L"/select,\"" + widen(path) + L"\"";
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"explorer.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
    if (rc > 32) return std::nullopt;
    return "failed to reveal " + path + ": error " + std::to_string(rc);
}

}  // namespace kelvarin::platform::windows
