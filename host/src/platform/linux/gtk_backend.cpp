/*
 * Runs the app's one window on GTK and WebKitGTK: embedded content is served under a custom
 * scheme, page messages go to the bridge, and window and link requests are answered. build() must
 * come first, since create_window() uses the web context, content manager and configuration it
 * leaves. run_event_loop() blocks until the window closes, quit() is called or an ending signal
 * arrives. Free functions adapt GLib callbacks to methods, with the backend as user data. window_
 * and web_view_ are borrowed from GTK and become null together, which tells late calls that the
 * window is gone.
 */
#include "gtk_backend.hpp"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "glib_error.hpp"
#include "protection/aes_gcm_protector.hpp"
#include "secret_service_key.hpp"

namespace kelvarin::platform::linux_gtk {

using nlohmann::json;

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkBackend*>(self)->serve(request);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    return static_cast<GtkBackend*>(self)->receive_message(value, reply) ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer self) { static_cast<GtkBackend*>(self)->close_window(); }

void on_web_view_close(WebKitWebView*, gpointer self) { static_cast<GtkBackend*>(self)->close_window(); }

// The page may not open windows of its own; external links go through the
// opener instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// F5 and Ctrl+R, each without any other modifier: a desktop app has no
// address bar, and its failure texts ask the user to refresh the page. Lock
// keys (Caps, Num) do not count as modifiers.
bool is_reload_shortcut(const GdkEventKey& event) {
    constexpr guint modifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
    // Ctrl+Shift+R leaves two bits here and fails the equality below, while Ctrl+R with Num Lock
    // on leaves just the Ctrl bit.
    const guint held = event.state & modifiers;
    if (event.keyval == GDK_KEY_F5) return held == 0;
    return held == GDK_CONTROL_MASK && gdk_keyval_to_lower(event.keyval) == GDK_KEY_r;
}

// Zoom stays at 100 %: Ctrl with +, -, 0 or the wheel is swallowed. The
// reload shortcuts reload the page and go no further.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    if (is_reload_shortcut(*event)) {
        webkit_web_view_reload(WEBKIT_WEB_VIEW(widget));
        return TRUE;
    }
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_0:
        case GDK_KEY_KP_0: return TRUE;
        default: return FALSE;
    }
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

// Files dropped on the window are taken by the host and go no further: the
// web view neither navigates to them nor hands them to the page.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    (void)widget;
    // Success and delete are both false, so the source hears that nothing was accepted and does
    // not remove its file after a move.
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
}

// The window is set up without GTK's default motion handling, so each motion is answered here:
// copy is offered to the source, and TRUE marks a drop zone.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    gdk_drag_status(drag, GDK_ACTION_COPY, time);
    return TRUE;
}

#ifdef KELVARIN_AUTOMATION
GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    return GTK_WIDGET(static_cast<GtkBackend*>(self)->web_view_for_automation());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    const app::AppContext& context = static_cast<GtkBackend*>(self)->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.identity.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(context.package.major),
                                        static_cast<guint64>(context.package.minor),
                                        static_cast<guint64>(context.package.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}
#endif

std::string origin_of(const char* uri) {
    if (uri == nullptr) return {};
    const std::string text(uri);
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return {};
    const std::size_t host_end = text.find_first_of("/?#", scheme_end + 3);
    return text.substr(0, host_end);
}

// Once the window is gone the process has only its last key-file write and
// the web view's teardown left; if those hang (a keyring, a web process),
// it still ends, with the loop's status. Sanitizer builds report at exit and
// are given longer.
void end_process_soon(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto kLimit = std::chrono::seconds(20);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr auto kLimit = std::chrono::seconds(20);
#else
    constexpr auto kLimit = std::chrono::milliseconds(1500);
#endif
#else
    constexpr auto kLimit = std::chrono::milliseconds(1500);
#endif
    // Detached, so nothing waits for it: if main returns first, the process ends and takes the
    // thread along. _Exit runs no destructors or exit handlers, so a hanging teardown cannot hold
    // it up. The status is copied because the backend may be gone by then.
    std::thread([status, kLimit] {
        std::this_thread::sleep_for(kLimit);
        std::_Exit(status);
    }).detach();
}

}  // namespace

GtkBackend::GtkBackend(bool automation, std::vector<std::string> host_only_variables)
    : automation_(automation), host_only_variables_(std::move(host_only_variables)) {}

GtkBackend::~GtkBackend() {
    if (content_manager_ != nullptr) g_object_unref(content_manager_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

std::string GtkBackend::user_data_folder() const {
    // XDG base directories: $XDG_DATA_HOME when it is an absolute path,
    // otherwise ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/share";
    }
    throw std::runtime_error("no per-user data directory: neither XDG_DATA_HOME nor HOME is set");
}

std::shared_ptr<protection::SecretProtector> GtkBackend::secret_protector() {
    return std::make_shared<protection::AesGcmProtector>(kSecretServiceScheme, secret_service_key_source());
}

// Keeps the addresses of context and bridge, not copies, so both must outlive the backend's later
// use of them. Scheme, scripts and message handler are in place before a web view exists, so the
// first load finds them.
void GtkBackend::build(const app::AppContext& context, bridge::Bridge& bridge) {
    context_ = &context;
    bridge_ = &bridge;
    resolver_ = std::make_unique<content::ContentResolver>(context.assets);

    // gtk_init_check reports failure where gtk_init would end the process, so the caller gets an
    // exception that names the display.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        throw std::runtime_error(std::string("failed to initialise GTK: cannot open display ") +
                                 (display != nullptr ? display : "(DISPLAY is not set)"));
    }

    web_context_ = webkit_web_context_new();
    // One page from memory, never revisited through history: small caches.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_, app::kContentScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, app::kContentScheme);
    // No file access for pages: only the embedded content is served.

#ifdef KELVARIN_AUTOMATION
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    content_manager_ = webkit_user_content_manager_new();
    for (const app::PageScript& script : context.scripts) {
        // WebKit wants a null-terminated array of C strings. The pointers borrow from
        // script.allow_list and need to last only until the script is built, which copies them. An
        // empty list passes null instead, which sets no limit by URI.
        std::vector<const char*> allow;
        for (const std::string& pattern : script.allow_list) allow.push_back(pattern.c_str());
        allow.push_back(nullptr);
        const WebKitUserContentInjectedFrames frames =
            script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
        WebKitUserScript* user_script =
            script.world.empty()
                ? webkit_user_script_new(script.source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                         script.allow_list.empty() ? nullptr : allow.data(), nullptr)
                : webkit_user_script_new_for_world(script.source.c_str(), frames,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script.world.c_str(),
                                                   script.allow_list.empty() ? nullptr : allow.data(), nullptr);
        webkit_user_content_manager_add_script(content_manager_, user_script);
        webkit_user_script_unref(user_script);
    }
    // The native handler lives only in the isolated world: pages and foreign
    // frames cannot post to it themselves.
    g_signal_connect(content_manager_, "script-message-with-reply-received::kelvarinHost",
                     G_CALLBACK(on_script_message), this);
    // The signal is connected first, so no message can arrive unheard once the handler exists. The
    // signal's detail after the double colon has to equal the handler name given here.
    // Registration fails if that name is already taken in this world.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, app::kBridgeHandler,
                                                                                app::kBridgeWorld)) {
        throw std::runtime_error("failed to register the bridge message handler");
    }
}

// Does nothing while the window exists, so start-up and an automation session may ask for it in
// either order. It throws if the window or the web view cannot be made.
void GtkBackend::create_window() {
    if (window_ != nullptr) return;
    const app::WindowConfig& config = context_->window;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) throw std::runtime_error("failed to create the window");
    gtk_widget_set_name(window_, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations ? TRUE : FALSE);

    const app::Icon& icon = context_->icon;
    // g_bytes_new copies the pixels, the pixbuf refers to that copy and the window to the pixbuf,
    // so each local reference is dropped once handed over. Rows are four bytes a pixel without
    // padding: an icon 32 wide has rows of 128 bytes.
    GBytes* icon_bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(icon_bytes);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "enable-developer-extras", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        // A chat page needs no GPU compositing; without it the web process
        // keeps no GL context and its buffers (about a third of its memory).
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    // The context, content manager and automation flag can be given only at construction. The new
    // view has a floating reference that gtk_container_add takes over, so web_view_ owns nothing
    // and is not unreferenced.
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                             content_manager_, "settings", settings, "is-controlled-by-automation",
                                             automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (web_view_ == nullptr) throw std::runtime_error("failed to create the web view");

    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_view_, "close", G_CALLBACK(on_web_view_close), this);
    g_signal_connect(web_view_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(web_view_, "scroll-event", G_CALLBACK(on_scroll), this);
    if (context_->window.host_file_drop) {
        // The web view is a drop target itself and, as the inner widget, would get drags first;
        // with its target removed they reach the window. GTK is left only the highlighting, so the
        // handlers below must answer motion and drop.
        gtk_drag_dest_unset(GTK_WIDGET(web_view_));
        gtk_drag_dest_set(window_, GTK_DEST_DEFAULT_HIGHLIGHT, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(window_);
        g_signal_connect(window_, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(window_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    webkit_web_view_load_uri(web_view_, app::kEntryUrl);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    gtk_window_present(GTK_WINDOW(window_));
}

WebKitWebView* GtkBackend::web_view_for_automation() {
    if (web_view_ == nullptr) create_window();
    return web_view_;
}

// Reached from the user's close, the page's own close and a signal. The pointers are cleared
// before the destroy because gtk_widget_destroy emits the destroy signal, which calls this again;
// the nested call stops at the null check. A window already being destroyed ignores the second
// destroy.
void GtkBackend::close_window() {
    if (window_ == nullptr) return;
    GtkWidget* window = window_;
    window_ = nullptr;
    web_view_ = nullptr;
    gtk_widget_destroy(window);
    // The one window is gone: the loop ends.
    if (running_) gtk_main_quit();
}

// Returns the status last given to quit(), or the initial one when the window was simply closed.
// on_ready runs from inside the loop, so a quit() made there takes effect.
int GtkBackend::run_event_loop(std::function<void()> on_ready) {
    // A session that ends (logout, kill) closes the window like the user
    // would, so the store still writes what the page stored last.
    const auto close_on_signal = [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        // Before the window exists (or after it is gone) the loop still ends.
        if (backend->window_ != nullptr) {
            backend->close_window();
        } else if (backend->running_) {
            gtk_main_quit();
        }
        // Keeps the source installed, so a second signal comes here too instead of getting the
        // default action, which would end the process at once.
        return G_SOURCE_CONTINUE;
    };
    // GLib delivers each signal as a main loop event, so the callback may call GTK, which a real
    // signal handler may not.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, close_on_signal, this);

    auto ready = std::make_unique<std::function<void()>>(std::move(on_ready));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        ready.get(), nullptr);
    // gtk_main_quit is valid only inside a running loop, so quit() and close_window() test this
    // flag before calling it.
    running_ = true;
    gtk_main();
    running_ = false;
    end_process_soon(exit_status_);
    return exit_status_;
}

void GtkBackend::quit(int status) {
    exit_status_ = status;
    if (running_) gtk_main_quit();
}

// Works from other threads, where the task is queued for the loop. On the thread that already owns
// the main context GLib runs it at once, before this returns, so a caller must hold no lock that
// the task takes.
void GtkBackend::post_to_ui(std::function<void()> task) {
    using Task = std::function<void()>;
    // Owned by the idle source from here on, which frees it once it has run.
    auto owned = std::make_unique<Task>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)).reset(); });
}

// Answers one request from memory. Ownership passes down a chain: the GBytes owns the body, the
// stream refers to the bytes and the response to the stream. The unreferences at the end drop only
// this function's shares, so the body lasts as long as WebKit reads it.
void GtkBackend::serve(void* raw_request) {
    auto* request = static_cast<WebKitURISchemeRequest*>(raw_request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<content::Resolved> resolved;
    // The handler is registered for the scheme alone, so the host part is checked here: a URI with
    // another host leaves resolved empty and gets the not-found error.
    if (origin_of(uri) == app::kContentOrigin) resolved = resolver_->resolve(path != nullptr ? path : "/");
    if (!resolved) {
        const GErrorPtr error(
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : ""));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    using Body = std::vector<std::uint8_t>;
    // Owned by the GBytes from here on, which frees it with its last reference.
    auto body = std::make_unique<Body>(std::move(resolved->body));
    // Taken before the call because arguments are evaluated in no fixed order, and body.release()
    // could run before a use of body beside it. The vector's buffer stays where it is when
    // ownership moves.
    const std::span<const std::uint8_t> view(*body);
    GBytes* bytes = g_bytes_new_with_free_func(
        view.data(), view.size(), [](gpointer data) { std::unique_ptr<Body>(static_cast<Body*>(data)).reset(); },
        body.release());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, resolved->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Also as a header, so the page's own fetches see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", resolved->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string GtkBackend::current_origin() const {
    return web_view_ != nullptr ? origin_of(webkit_web_view_get_uri(web_view_)) : std::string();
}

// Returns true in each case, because the reply has either been sent already or is left to the
// bridge's callback.
bool GtkBackend::receive_message(void* raw_value, void* raw_reply) {
    auto* value = static_cast<JSCValue*>(raw_value);
    auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
        return true;
    }
    gchar* text = jsc_value_to_string(value);
    const std::string message(text);
    g_free(text);

    // The page's origin as the host sees it, not as the page claims it.
    const permissions::Caller caller{current_origin(), context_->window.label};
    // The bridge may answer after this handler returns, when WebKit may have dropped its own
    // references. The extra ones keep the reply and the script context alive and are released only
    // in the callback, so it has to run exactly once.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    bridge_->handle(caller, message, [reply, js](bridge::Result result) {
        if (result.ok) {
            // Invalid UTF-8 in a value becomes the replacement character; the strict default of
            // dump() would throw and leave the page without an answer. A missing value gives an
            // empty string, while a JSON null gives the text null.
            const std::string out =
                result.value ? result.value->dump(-1, ' ', false, json::error_handler_t::replace) : "";
            JSCValue* answer = jsc_value_new_string(js, out.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    });
    return true;
}

// No result means that the command is not one of these, which differs from a failure. A closed
// window fails whatever the command is.
std::optional<bridge::Result> GtkBackend::window_command(const std::string& command, const json&) {
    if (window_ == nullptr) return bridge::Result::failure("the window is closed");
    GtkWindow* window = GTK_WINDOW(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window not yet realised has no GdkWindow; the zero state then makes the fullscreen,
    // minimised and maximised answers false.
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    const auto flag = [](bool b) { return bridge::Result::success(json(b)); };
    if (command == "window.title") return bridge::Result::success(json(gtk_window_get_title(window)));
    if (command == "window.inner_size") {
        // GTK counts logical pixels: 800 here with a scale factor of 2 covers 1600 device pixels.
        // Measuring the web view leaves out the window's decorations.
        const int w = gtk_widget_get_allocated_width(GTK_WIDGET(web_view_));
        const int h = gtk_widget_get_allocated_height(GTK_WIDGET(web_view_));
        return bridge::Result::success(json{{"width", w}, {"height", h}});
    }
    if (command == "window.outer_size") {
        GdkRectangle frame{};
        if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
        return bridge::Result::success(json{{"width", frame.width}, {"height", frame.height}});
    }
    if (command == "window.inner_position" || command == "window.outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        return bridge::Result::success(json{{"x", x}, {"y", y}});
    }
    if (command == "window.scale_factor") return bridge::Result::success(json(gtk_widget_get_scale_factor(window_)));
    if (command == "window.is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "window.is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "window.is_maximized") return flag((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (command == "window.is_focused") return flag(gtk_window_is_active(window) != FALSE);
    if (command == "window.is_decorated") return flag(gtk_window_get_decorated(window) != FALSE);
    if (command == "window.is_resizable") return flag(gtk_window_get_resizable(window) != FALSE);
    if (command == "window.is_visible") return flag(gtk_widget_get_visible(window_) != FALSE);
    // GTK only asks the window manager, so success means the request was made; window.is_maximized
    // may give the old answer for a moment.
    if (command == "window.toggle_maximize") {
        if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        return bridge::Result::success();
    }
    return std::nullopt;
}

std::optional<std::string> GtkBackend::open_with_default_handler(const std::string& uri) {
    // The user's browser, started for a link, gets the user's environment,
    // not the host's software-painting defaults nor its font configuration.
    GdkDisplay* display = gdk_display_get_default();
    GAppLaunchContext* launch = display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                                   : g_app_launch_context_new();
    for (const std::string& name : host_only_variables_) g_app_launch_context_unsetenv(launch, name.c_str());
    GErrorPtr error;
    // GErrorOut hands the error over when the temporary dies at the semicolon, so error is read
    // only in later statements.
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), launch, GErrorOut(error));
    g_object_unref(launch);
    if (launched) return std::nullopt;
    return std::string("failed to open ") + uri + ": " + error_message(error);
}

std::optional<std::string> GtkBackend::reveal_in_folder(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(file);
    g_object_unref(file);
    if (parent == nullptr) return "no folder holds " + path;
    gchar* uri = g_file_get_uri(parent);
    g_object_unref(parent);
    std::optional<std::string> error = open_with_default_handler(uri);
    g_free(uri);
    return error;
}

// Asks the library loaded at run time, which may be newer than the headers used for the build.
std::string GtkBackend::host_framework_version() const {
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

}  // namespace kelvarin::platform::linux_gtk
