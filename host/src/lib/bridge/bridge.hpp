#pragma once
// Carries out the page's bridge calls: a message {"cmd": name, "args": {...}}
// is checked against the permission set, then answered with a JSON result or
// an error text. Store calls run on a worker thread; replies are always
// delivered on the UI thread.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/worker_pool.hpp"
#include "permissions/permissions.hpp"
#include "store/store_service.hpp"

namespace kelvarin::bridge {

struct Result {
    bool ok = true;
    std::optional<nlohmann::json> value;  // nullopt: the call yields undefined
    std::string error;

    static Result success(std::optional<nlohmann::json> v = std::nullopt) { return Result{true, std::move(v), {}}; }
    static Result failure(std::string message) { return Result{false, std::nullopt, std::move(message)}; }
};

using Reply = std::function<void(Result)>;

// What the app.* queries answer: the application's identity.
struct AppFacts {
    std::string name;
    std::string version;
    std::string identifier;
};

// What the platform backend answers for the bridge.
class HostSide {
public:
    virtual ~HostSide() = default;
    // Window queries and actions, on the UI thread. nullopt: not supported.
    virtual std::optional<Result> window_command(const std::string& command, const nlohmann::json& args) = 0;
    // The system's default handler; the error text when it failed.
    virtual std::optional<std::string> open_with_default_handler(const std::string& uri) = 0;
    virtual std::optional<std::string> reveal_in_folder(const std::string& path) = 0;
    virtual std::string host_framework_version() const = 0;
    virtual void post_to_ui(std::function<void()> task) = 0;
};

class Bridge {
public:
    Bridge(AppFacts app, const permissions::PermissionSet& permissions, store::StoreService& stores, HostSide& host,
           WorkerPool& workers);

    // Called on the UI thread; `reply` runs exactly once, on the UI thread.
    void handle(const permissions::Caller& caller, const std::string& message, Reply reply);

private:
    // Runs a host operation (or a window.* command) on the UI thread.
    Result run_on_ui(const std::string& command, const nlohmann::json& args);

    AppFacts app_;
    const permissions::PermissionSet& permissions_;
    store::StoreService& stores_;
    HostSide& host_;
    WorkerPool& workers_;
};

}  // namespace kelvarin::bridge
