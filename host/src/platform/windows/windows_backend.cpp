/*
 * Runs the host's main window on Windows and connects its web view to the content resolver and the
 * bridge. The calls depend on their order: build() registers the classes and creates a
 * message-only dispatcher window, create_window() shows the real window with the web view
 * attached, and run_event_loop() pumps messages until WM_QUIT. Window messages reach the backend
 * through a pointer stored in each window. Work for the UI thread is queued under a mutex and
 * announced by a message to the dispatcher. The exit status is kept in exit_status_, which the
 * loop returns.
 */
#include "platform/windows/windows_backend.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "app/run.hpp"
#include "platform/windows/dpapi_protector.hpp"

namespace kelvarin::platform::windows {
namespace {

// Messages from WM_APP upwards are reserved for an application's private use, so this cannot
// collide with a system message.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"KelvarinMainWindow";
constexpr wchar_t kDispatcherClass[] = L"KelvarinDispatcher";
constexpr int kIconResource = 1;  // kelvarin.rc

// The first MultiByteToWideChar call only measures and the second converts: the two bytes of "é"
// give n = 1. The length is passed explicitly, so no terminator is counted. Empty text returns
// early because the API treats a length of 0 as an error, which would end in the throw below.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("text is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Measures and then converts, like widen, but a length of zero or less, or a failed conversion,
// gives an empty string instead of an exception.
std::string narrow(const wchar_t* s, int length) {
    if (length <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrow(const wchar_t* s) { return narrow(s, static_cast<int>(wcslen(s))); }

std::string error_text(DWORD code) { return "error " + std::to_string(code); }

WindowsBackend* backend_of(HWND hwnd) {
    return reinterpret_cast<WindowsBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// The backend rides in CreateWindowExW's last argument.
void remember_backend(HWND hwnd, LPARAM lparam) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) remember_backend(hwnd, lparam);
    // Null for messages that arrive before WM_NCCREATE, which is why the handlers below check it.
    WindowsBackend* self = backend_of(hwnd);
    switch (msg) {
        case WM_SIZE:
            if (self != nullptr) self->on_resized();
            return 0;
        case WM_DESTROY:
            if (self != nullptr) self->on_destroyed();
            return 0;
        default: break;
    }
    // WM_NCCREATE also ends up here: the default handling has to return TRUE for it, or
    // CreateWindowExW fails.
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK dispatcher_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) remember_backend(hwnd, lparam);
    if (msg == kRunPosted) {
        if (WindowsBackend* self = backend_of(hwnd)) self->run_posted();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// A program of the GUI subsystem starts without standard streams; when it was
// started from a console, its fatal messages go there.
void attach_parent_console_for_errors() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) return;  // redirected: keep it
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;          // started without a console
    FILE* stream = nullptr;
    // Writes made while there was no usable stream may have left cerr in a failed state, in which
    // it drops all output; clear() lets it write again.
    if (freopen_s(&stream, "CONOUT$", "w", stderr) == 0) std::cerr.clear();
}

}  // namespace

// COM is set up for the thread that constructs this object, so the object must be destroyed on the
// same thread. If the thread already has a different apartment model the call fails, and the
// destructor then leaves COM alone.
ComApartment::ComApartment() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE: already initialised on this thread, which still needs the balancing call.
    initialized_ = SUCCEEDED(hr);
}

ComApartment::~ComApartment() {
    if (initialized_) CoUninitialize();
}

WindowsBackend::WindowsBackend(bool automation) : automation_(automation) { attach_parent_console_for_errors(); }

// Must run on the thread that created the windows, since DestroyWindow works only there.
// Destroying window_ still delivers WM_DESTROY, so on_destroyed() runs from inside this
// destructor.
WindowsBackend::~WindowsBackend() {
    web_view_.reset();  // before the windows it is attached to, and before COM ends
    if (window_ != nullptr) DestroyWindow(window_);
    // The handle is swapped out before the window goes, so a post_to_ui() call that loads it
    // afterwards finds null and posts nothing.
    if (HWND dispatcher = dispatcher_.exchange(nullptr)) DestroyWindow(dispatcher);
    // A class can be unregistered only when none of its windows exist, so this comes last.
    if (classes_registered_) {
        UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
        UnregisterClassW(kDispatcherClass, GetModuleHandleW(nullptr));
    }
}

std::string WindowsBackend::user_data_folder() const {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr)) {
        CoTaskMemFree(path);  // the shell may hand out a buffer even on failure
        throw std::runtime_error("no Roaming AppData folder: " + error_text(static_cast<DWORD>(hr)));
    }
    std::string out = narrow(path);
    CoTaskMemFree(path);
    return out;
}

std::shared_ptr<protection::SecretProtector> WindowsBackend::secret_protector() { return make_dpapi_protector(); }

// Keeps only the addresses of `context` and `bridge`, so both must outlive the backend's use of
// them. Must be called before create_window(), which reads context_ and web_view_.
void WindowsBackend::build(const app::AppContext& context, bridge::Bridge& bridge) {
    context_ = &context;
    bridge_ = &bridge;
    resolver_ = std::make_unique<content::ContentResolver>(context.assets);
    // Without a web view runtime start-up ends here, before any window.
    web_view_ = create_web_view_layer();

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    wc.hIconSm = wc.hIcon;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0)
        throw std::runtime_error("failed to register the window class: " + error_text(GetLastError()));

    WNDCLASSEXW dc{};
    dc.cbSize = sizeof dc;
    dc.lpfnWndProc = dispatcher_proc;
    dc.hInstance = instance;
    dc.lpszClassName = kDispatcherClass;
    if (RegisterClassExW(&dc) == 0) {
        // Saved first, because UnregisterClassW may overwrite the thread's last error. The window
        // class is undone here since classes_registered_ is still false and the destructor would
        // skip it.
        const DWORD error = GetLastError();
        UnregisterClassW(kWindowClass, instance);
        throw std::runtime_error("failed to register the dispatcher class: " + error_text(error));
    }
    classes_registered_ = true;

    // HWND_MESSAGE makes a message-only window: it is never visible and receives no broadcasts,
    // but its messages are dispatched by the same loop. `this` arrives in WM_NCCREATE.
    HWND dispatcher = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (dispatcher == nullptr)
        throw std::runtime_error("failed to create the dispatcher window: " + error_text(GetLastError()));
    dispatcher_.store(dispatcher);
}

void WindowsBackend::create_window() {
    const app::WindowConfig& config = context_->window;
    DWORD style = config.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
    if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // Inner size in logical pixels, scaled by the display's factor (the
    // manifest declares per-monitor DPI awareness).
    const UINT dpi = GetDpiForSystem();
    // 96 DPI is a scale of 1: at 144 DPI a configured width of 800 becomes 800 * 144 / 96 = 1200
    // pixels.
    RECT rect{0, 0, MulDiv(config.width, static_cast<int>(dpi), 96), MulDiv(config.height, static_cast<int>(dpi), 96)};
    // Grows the client rectangle to the outer size for this style. The left and top edges can turn
    // negative, so the width passed below is right minus left, not right alone.
    AdjustWindowRectExForDpi(&rect, style, FALSE, 0, dpi);
    window_ = CreateWindowExW(0, kWindowClass, widen(config.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) throw std::runtime_error("failed to create the window: " + error_text(GetLastError()));

    WebViewSettings settings;
    settings.entry_url = app::kEntryUrl;
    settings.scripts = context_->scripts;
    // The web view keeps its profile beside the app's data, never next to the
    // executable (Program Files is not writable).
    settings.user_data_folder = user_data_folder() + "\\" + context_->identity.identifier + "\\WebView2";
    settings.zoom_shortcuts = config.zoom_shortcuts;
    settings.host_file_drop = config.host_file_drop;
    settings.automation = automation_;

    WebViewCallbacks callbacks;
    // This and the next two callbacks capture `this`, so the web view layer must not outlive the
    // backend; the destructor releases it first.
    callbacks.serve = [this](const std::string& path, std::string& body, std::string& type) {
        const auto resolved = resolver_->resolve(path);
        if (!resolved) return false;
        body.assign(resolved->body.begin(), resolved->body.end());
        type = resolved->content_type;
        return true;
    };
    callbacks.message = [this](const std::string& origin, const std::string& message,
                               std::function<void(bool, const std::string&)> reply) {
        bridge_->handle({origin, context_->window.label}, message, [reply = std::move(reply)](bridge::Result r) {
            // The page gets JSON text on success, so true arrives as "true" and a string keeps its
            // quotes. A success without a value gives an empty text, a failure the plain error
            // message.
            reply(r.ok, r.ok ? (r.value ? r.value->dump() : std::string()) : r.error);
        });
    };
    callbacks.failed = [this](const std::string& error) { web_view_failed(error); };
    try {
        web_view_->attach(window_, settings, std::move(callbacks));
    } catch (...) {
        // No half-built window stays behind a failed start-up.
        HWND window = window_;
        window_ = nullptr;
        DestroyWindow(window);
        throw;
    }
    // The style has no WS_VISIBLE, so the window stays hidden until attach() has returned; a
    // failure there destroys it without it having been shown.
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
}

// quit() comes before DestroyWindow because destruction runs on_destroyed(), which posts
// exit_status_ once more; by then it already holds the fatal status. window_ is cleared first, so
// whatever runs during destruction sees the window as closed.
void WindowsBackend::web_view_failed(const std::string& error) {
    std::cerr << "Failed to setup app: " << error << std::endl;
    quit(app::kExitFatal);
    if (window_ != nullptr) {
        HWND window = window_;
        window_ = nullptr;
        DestroyWindow(window);
    }
}

void WindowsBackend::on_resized() {
    // WM_SIZE can arrive while CreateWindowExW is still running, before window_ has been assigned.
    if (window_ == nullptr || !web_view_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    web_view_->resize(bounds);
}

void WindowsBackend::on_destroyed() {
    // Windows has already disposed of the handle, so clearing it keeps the destructor from
    // destroying it again and makes window_command() report a closed window.
    window_ = nullptr;
    // The last (only) window is gone: the loop ends with the status so far.
    PostQuitMessage(exit_status_);
}

int WindowsBackend::run_event_loop(std::function<void()> on_ready) {
    // Runs before the first message is fetched. A quit() made in here is not lost: its WM_QUIT
    // waits in the queue and ends the loop below.
    on_ready();
    MSG msg{};
    for (;;) {
        // Despite its type the result has three outcomes: positive for a message, 0 for WM_QUIT
        // and -1 for an error, which a plain truth test would take for a message. The null window
        // handle fetches messages for all windows of this thread, the dispatcher included.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) break;  // WM_QUIT
        if (got == -1) {
            std::cerr << "error while running application: the message loop failed: " << error_text(GetLastError())
                      << std::endl;
            return app::kExitFatal;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return exit_status_;
}

// PostQuitMessage acts on the calling thread's queue, so this must be called on the UI thread;
// other threads can get there through post_to_ui(). It only ends the loop and does not destroy the
// window.
void WindowsBackend::quit(int status) {
    exit_status_ = status;
    PostQuitMessage(status);
}

void WindowsBackend::post_to_ui(std::function<void()> task) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push(std::move(task));
    }
    // Posted after the push, so the handler finds the task in the queue. The message carries no
    // task itself; it only wakes run_posted().
    if (HWND dispatcher = dispatcher_.load()) PostMessageW(dispatcher, kRunPosted, 0, 0);
}

// Drains the queue in posting order, so messages and tasks need not pair up: after two quick posts
// the first message may run both tasks, and the second finds the queue empty and returns.
void WindowsBackend::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(posted_mutex_);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop();
        }
        // Run with the mutex released, so a task may call post_to_ui() itself without deadlocking.
        // Such a new task is picked up by this same loop.
        task();
    }
}

// nullopt means the command is not one handled here, unlike a failure result, which says that the
// window is closed.
std::optional<bridge::Result> WindowsBackend::window_command(const std::string& command, const nlohmann::json&) {
    if (window_ == nullptr) return bridge::Result::failure("the window is closed");
    if (command == "window.title") {
        const int length = GetWindowTextLengthW(window_);
        // One extra character for the terminator GetWindowTextW writes: the title "App" needs a
        // buffer of 4, while `copied` is 3 and leaves the terminator out.
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        const int copied = GetWindowTextW(window_, title.data(), length + 1);
        return bridge::Result::success(nlohmann::json(narrow(title.data(), copied)));
    }
    if (command == "window.inner_size") {
        RECT r{};
        GetClientRect(window_, &r);
        return bridge::Result::success(nlohmann::json{{"width", r.right - r.left}, {"height", r.bottom - r.top}});
    }
    if (command == "window.outer_size") {
        RECT r{};
        GetWindowRect(window_, &r);
        return bridge::Result::success(nlohmann::json{{"width", r.right - r.left}, {"height", r.bottom - r.top}});
    }
    if (command == "window.inner_position" || command == "window.outer_position") {
        RECT r{};
        if (command == "window.inner_position") {
            POINT origin{0, 0};
            // Turns the client area's top left corner into screen coordinates, which are negative
            // on a monitor left of or above the primary one.
            ClientToScreen(window_, &origin);
            r.left = origin.x;
            r.top = origin.y;
        } else {
            GetWindowRect(window_, &r);
        }
        return bridge::Result::success(nlohmann::json{{"x", r.left}, {"y", r.top}});
    }
    if (command == "window.scale_factor") {
        // The window's own DPI, not the system DPI used at creation, so the value follows the
        // monitor it is on: 144 gives 1.5.
        return bridge::Result::success(nlohmann::json(static_cast<double>(GetDpiForWindow(window_)) / 96.0));
    }
    const auto flag = [](bool b) { return bridge::Result::success(nlohmann::json(b)); };
    const LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    if (command == "window.is_fullscreen") return flag(false);  // the window never goes full screen
    if (command == "window.is_maximized") return flag(IsZoomed(window_) != FALSE);
    if (command == "window.is_minimized") return flag(IsIconic(window_) != FALSE);
    if (command == "window.is_focused") return flag(GetForegroundWindow() == window_);
    // WS_CAPTION consists of two bits, one of which is the plain border, so the whole mask is
    // compared; a test for non-zero would also accept a window with only a border.
    if (command == "window.is_decorated") return flag((style & WS_CAPTION) == WS_CAPTION);
    if (command == "window.is_resizable") return flag((style & WS_THICKFRAME) != 0);
    if (command == "window.is_visible") return flag(IsWindowVisible(window_) != FALSE);
    if (command == "window.toggle_maximize") {
        ShowWindow(window_, IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
        return bridge::Result::success();
    }
    return std::nullopt;
}

std::optional<std::string> WindowsBackend::open_with_default_handler(const std::string& uri) {
    // The bridge has checked the URL against the opener's patterns (mailto:,
    // tel:, http://, https://), so this never names a local program.
    const auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; lower values are error codes, so 2 (file
    // not found) ends up in the message as "error 2".
    if (rc > 32) return std::nullopt;
    return "failed to open " + uri + ": error " + std::to_string(rc);
}

std::optional<std::string> WindowsBackend::reveal_in_folder(const std::string& path) {
    // The shell call, not an explorer.exe command line the path could add
    // arguments to.
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(widen(path).c_str());
    if (item == nullptr) return "failed to reveal " + path + ": no such item";
    // With a count of 0 the item itself is the target: the shell opens its parent folder and
    // selects it there. The call needs COM initialised on this thread.
    const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    // Freed before the result is examined, so success and failure both release the list.
    ILFree(item);
    if (SUCCEEDED(hr)) return std::nullopt;
    return "failed to reveal " + path + ": " + error_text(static_cast<DWORD>(hr));
}

}  // namespace kelvarin::platform::windows
