/*
 * Takes a page's call from JSON text to a reply. The message is parsed, checked against the
 * permissions and then looked up in two tables: store commands are posted to the worker pool and
 * their results posted back to the UI thread, while the others run at once on the calling thread.
 * Operations report bad arguments and failures by throwing, and a common wrapper turns those
 * exceptions into failed results.
 */
#include "bridge/bridge.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace kelvarin::bridge {

using nlohmann::json;

namespace {

// An absent argument and one of the wrong type end the same way: the exception becomes the call's
// error text in guarded().
std::string string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        throw std::invalid_argument(std::string("missing string argument '") + name + "'");
    return it->get<std::string>();
}

Result not_found(const std::string& command) { return Result::failure("Command " + command + " not found"); }

// Store operations run on a worker thread: they may read or write files.
using StoreOperation = Result (*)(store::StoreService& stores, const json& args);

// Store commands name their store on every call and hold no handle between calls. Only
// store.get_store does not come through here: it uses find() and answers whether a store was
// found.
std::shared_ptr<store::Store> opened(store::StoreService& stores, const json& args) {
    return stores.open(string_arg(args, "name"));
}

// Adapts an action without a result to the table's signature. If the action throws, success is
// never reported. The result carries no value, unlike app.bundle_type, which answers an explicit
// null.
template <typename Action>
Result done(Action&& action) {
    action();
    return Result::success();
}

const std::unordered_map<std::string_view, StoreOperation>& store_operations() {
    using S = store::StoreService;
    // Built once, on first use. The lambdas capture nothing, so they convert to plain function
    // pointers, and the string_view keys point at literals that live as long as the program.
    static const std::unordered_map<std::string_view, StoreOperation> table{
        {"store.get_store",
         [](S& s, const json& a) { return Result::success(s.find(string_arg(a, "name")) != nullptr); }},
        {"store.load", [](S& s, const json& a) { return done([&] { opened(s, a); }); }},
        {"store.get", [](S& s, const json& a) { return Result::success(opened(s, a)->get(string_arg(a, "key"))); }},
        {"store.set",
         [](S& s, const json& a) {
             // The store is opened before the key is looked at, so a call without a key fails only
             // after the open. A missing value is stored as null.
             auto store = opened(s, a);
             return done([&] { store->set(string_arg(a, "key"), a.value("value", json(nullptr))); });
         }},
        {"store.has", [](S& s, const json& a) { return Result::success(opened(s, a)->has(string_arg(a, "key"))); }},
        {"store.delete",
         [](S& s, const json& a) { return Result::success(opened(s, a)->erase(string_arg(a, "key"))); }},
        {"store.clear", [](S& s, const json& a) { return done([&] { opened(s, a)->clear(); }); }},
        {"store.reset", [](S& s, const json& a) { return done([&] { opened(s, a)->reset(); }); }},
        {"store.keys", [](S& s, const json& a) { return Result::success(opened(s, a)->keys()); }},
        {"store.values", [](S& s, const json& a) { return Result::success(opened(s, a)->values()); }},
        {"store.entries",
         [](S& s, const json& a) {
             // Each entry becomes a two-element array: a store holding a = 1 and b = 2 yields
             // [["a",1],["b",2]], in the order entries() gives.
             json out = json::array();
             for (auto& [key, value] : opened(s, a)->entries()) out.push_back(json::array({key, value}));
             return Result::success(std::move(out));
         }},
        {"store.length", [](S& s, const json& a) { return Result::success(opened(s, a)->length()); }},
        {"store.reload", [](S& s, const json& a) { return done([&] { opened(s, a)->reload(); }); }},
        {"store.save", [](S& s, const json& a) { return done([&] { opened(s, a)->save(); }); }},
    };
    return table;
}

// Host operations run on the UI thread, where the window system lives.
using HostOperation = Result (*)(const AppFacts& app, HostSide& host, const json& args);

// The host's error text, when there is one, fails the call.
Result success_unless(const std::optional<std::string>& error) {
    return error ? Result::failure(*error) : Result::success();
}

const std::unordered_map<std::string_view, HostOperation>& host_operations() {
    static const std::unordered_map<std::string_view, HostOperation> table{
        {"app.name", [](const AppFacts& app, HostSide&, const json&) { return Result::success(app.name); }},
        {"app.version", [](const AppFacts& app, HostSide&, const json&) { return Result::success(app.version); }},
        {"app.identifier", [](const AppFacts& app, HostSide&, const json&) { return Result::success(app.identifier); }},
        {"app.bundle_type", [](const AppFacts&, HostSide&, const json&) { return Result::success(json(nullptr)); }},
        {"app.host_version",
         [](const AppFacts&, HostSide& host, const json&) { return Result::success(host.host_framework_version()); }},
        {permissions::kOpenUrlCommand,
         [](const AppFacts&, HostSide& host, const json& a) {
             // handle() passes the URL to the permission check only if it is a string; with any
             // other type the call fails here, should the check let it through.
             return success_unless(host.open_with_default_handler(string_arg(a, "url")));
         }},
        {"opener.reveal_item_in_dir",
         [](const AppFacts&, HostSide& host, const json& a) {
             return success_unless(host.reveal_in_folder(string_arg(a, "path")));
         }},
    };
    return table;
}

// Gives both paths in handle() a Result to reply with when an operation throws a std::exception.
template <typename Operation>
Result guarded(Operation&& operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        return Result::failure(e.what());
    }
}

}  // namespace

// Only the facts are owned. The permissions, stores, host and pool are kept by reference and must
// outlive the bridge, and the bridge itself must outlive the jobs it has posted.
Bridge::Bridge(AppFacts app, const permissions::PermissionSet& permissions, store::StoreService& stores, HostSide& host,
               WorkerPool& workers)
    : app_(std::move(app)), permissions_(permissions), stores_(stores), host_(host), workers_(workers) {}

void Bridge::handle(const permissions::Caller& caller, const std::string& message, Reply reply) {
    // With false as the third argument, bad JSON gives a discarded value instead of an exception.
    const json call = json::parse(message, nullptr, false);
    // The order matters: indexing a const object with a missing key is undefined, so contains()
    // has to come before call["cmd"].
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply(Result::failure("malformed bridge call"));
        return;
    }
    const std::string command = call["cmd"].get<std::string>();
    // Missing or non-object args become an empty object, so operations can rely on find() and
    // value(), and a required argument is then reported as missing.
    const json args = call.contains("args") && call["args"].is_object() ? call["args"] : json::object();

    std::optional<std::string> url;
    if (command == permissions::kOpenUrlCommand && args.contains("url") && args["url"].is_string()) {
        url = args["url"].get<std::string>();
    }
    // Comes before either table is searched, so a refused command gets the refusal text whether or
    // not it exists.
    if (std::optional<std::string> refused = permissions_.check(caller, command, url)) {
        reply(Result::failure(*refused));
        return;
    }

    const auto& stores = store_operations();
    if (const auto it = stores.find(command); it != stores.end()) {
        // File access stays off the UI thread; the reply goes back to it.
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        // The job runs after handle() may have returned, so the operation and args are captured by
        // value. The reply is shared because it passes from this closure to the one posted to the
        // UI thread.
        workers_.post([this, operation = it->second, args, shared_reply] {
            Result result = guarded([&] { return operation(stores_, args); });
            // The lambda is mutable so that the result can be moved into the reply rather than
            // copied.
            host_.post_to_ui(
                [shared_reply, result = std::move(result)]() mutable { (*shared_reply)(std::move(result)); });
        });
        // From here on the reply belongs to the job; the local one has been moved from.
        return;
    }
    reply(guarded([&] { return run_on_ui(command, args); }));
}

Result Bridge::run_on_ui(const std::string& command, const json& args) {
    const auto& operations = host_operations();
    // Exact names are tried first. Other names starting with "window." go to the platform, whose
    // nullopt falls through to the error below, as does an unknown name such as "store.foo".
    if (const auto it = operations.find(command); it != operations.end()) return it->second(app_, host_, args);
    if (command.starts_with("window.")) {
        if (std::optional<Result> result = host_.window_command(command, args)) return std::move(*result);
    }
    return not_found(command);
}

}  // namespace kelvarin::bridge
