/*
 * Decides whether a bridge call may go ahead. check() compares the caller's origin, window label
 * and command with the single grant held in the set, and for the open-url command it then tries
 * the address against the URL patterns with glob_match(). A refusal comes back as the error text
 * itself, while nullopt means permission. The methods only read the set once it is built.
 */
#include "permissions/permissions.hpp"

#include <utility>

namespace kelvarin::permissions {

// With "a*bc" and "abbc", the star first takes nothing and "b" matches, but then "c" meets the
// second "b". The scan goes back, lets the star take one character, and "bc" matches the rest. The
// match covers the whole text, not a part of it.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with backtracking to the last "*".
    std::size_t p = 0, t = 0;
    // `star` is the position of the last "*" seen, npos while there is none; `resume` is the text
    // position just after the characters that star has taken so far.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal case, otherwise a "*" in the text would use up the pattern's
        // "*" as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let it take one more character and retry the pattern behind
            // it. Earlier stars need no retry, because the last one can absorb whatever they would
            // have taken.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so any pattern left over would need characters that do not exist.
    // An empty pattern therefore matches only an empty text.
    return p == pattern.size();
}

std::string not_allowed_error(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string url_not_allowed_error(std::string_view url) { return "Not allowed to open url " + std::string(url); }

PermissionSet::PermissionSet(std::string origin, std::string window_label, std::set<std::string, std::less<>> commands,
                             std::vector<std::string> open_url_patterns)
    : origin_(std::move(origin)),
      window_label_(std::move(window_label)),
      commands_(std::move(commands)),
      open_url_patterns_(std::move(open_url_patterns)) {}

PermissionSet PermissionSet::application_default(std::string origin) {
    // The transparent comparator std::less<> lets grants() look up a string_view without building
    // a string first.
    std::set<std::string, std::less<>> commands = {
        // key-value store: all fourteen operations
        "store.load",
        "store.get_store",
        "store.set",
        "store.get",
        "store.has",
        "store.delete",
        "store.clear",
        "store.reset",
        "store.keys",
        "store.values",
        "store.entries",
        "store.length",
        "store.reload",
        "store.save",
        // URL opener: open a URL (patterns below) and reveal an item; opening a path is not granted
        "opener.open_url",
        "opener.reveal_item_in_dir",
        // application metadata
        "app.name",
        "app.version",
        "app.identifier",
        "app.bundle_type",
        "app.host_version",
        // host events
        "event.listen",
        "event.unlisten",
        "event.emit",
        "event.emit_to",
        // path utilities
        "path.resolve_directory",
        "path.resolve",
        "path.normalize",
        "path.join",
        "path.dirname",
        "path.extname",
        "path.basename",
        "path.is_absolute",
        // window: read-only queries plus toggling maximise
        "window.get_all_windows",
        "window.scale_factor",
        "window.inner_position",
        "window.outer_position",
        "window.inner_size",
        "window.outer_size",
        "window.is_fullscreen",
        "window.is_minimized",
        "window.is_maximized",
        "window.is_focused",
        "window.is_decorated",
        "window.is_resizable",
        "window.is_maximizable",
        "window.is_minimizable",
        "window.is_closable",
        "window.is_visible",
        "window.is_enabled",
        "window.is_always_on_top",
        "window.title",
        "window.theme",
        "window.current_monitor",
        "window.primary_monitor",
        "window.monitor_from_point",
        "window.available_monitors",
        "window.cursor_position",
        "window.toggle_maximize",
        // web view
        "webview.get_all_webviews",
        "webview.position",
        "webview.size",
        "webview.toggle_devtools",
        // menus, tray, images, resources: the default set
        "menu.default",
        "tray.default",
        "image.default",
        "resources.close",
    };
    // Matching is case-sensitive and starts at the first character, so the scheme must be written
    // in lower case at the very start of the address.
    return PermissionSet(std::move(origin), "main", std::move(commands),
                         {"mailto:*", "tel:*", "http://*", "https://*"});
}

std::optional<std::string> PermissionSet::check(const Caller& caller, std::string_view command,
                                                std::optional<std::string_view> url) const {
    // A wrong origin, a wrong window and a command that is not granted give the same message, so
    // the page cannot tell which of them failed.
    if (caller.origin != origin_ || caller.window_label != window_label_ || !grants(command)) {
        return not_allowed_error(command);
    }
    if (command == kOpenUrlCommand) {
        // A missing address is treated as an empty one. None of the default patterns matches it,
        // since each needs its scheme prefix, so the call is refused.
        const std::string_view address = url.value_or(std::string_view{});
        for (const std::string& pattern : open_url_patterns_) {
            if (glob_match(pattern, address)) return std::nullopt;
        }
        return url_not_allowed_error(address);
    }
    return std::nullopt;
}

}  // namespace kelvarin::permissions
