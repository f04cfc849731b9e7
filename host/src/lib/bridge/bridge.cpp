#include "bridge/bridge.hpp"

#include <exception>
#include <memory>

namespace kelvarin::bridge {

using nlohmann::json;

Bridge::Bridge(const app::AppContext& context, store::StoreService& stores, HostSide& host, WorkerPool& workers)
    : context_(context), stores_(stores), host_(host), workers_(workers) {}

namespace {

std::string string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) throw std::invalid_argument(std::string("missing string argument '") + name + "'");
    return it->get<std::string>();
}

}  // namespace

Result Bridge::store_command(const std::string& command, const json& args) {
    const std::string name = string_arg(args, "name");
    if (command == "store.get_store") return Result::success(stores_.find(name) != nullptr);
    const std::shared_ptr<store::Store> store = stores_.open(name);
    if (command == "store.load") return Result::success();
    if (command == "store.get") {
        std::optional<json> value = store->get(string_arg(args, "key"));
        return Result::success(std::move(value));
    }
    if (command == "store.set") {
        store->set(string_arg(args, "key"), args.value("value", json(nullptr)));
        return Result::success();
    }
    if (command == "store.has") return Result::success(store->has(string_arg(args, "key")));
    if (command == "store.delete") return Result::success(store->erase(string_arg(args, "key")));
    if (command == "store.clear") {
        store->clear();
        return Result::success();
    }
    if (command == "store.reset") {
        store->reset();
        return Result::success();
    }
    if (command == "store.keys") return Result::success(store->keys());
    if (command == "store.values") return Result::success(store->values());
    if (command == "store.entries") {
        json out = json::array();
        for (auto& [key, value] : store->entries()) out.push_back(json::array({key, value}));
        return Result::success(std::move(out));
    }
    if (command == "store.length") return Result::success(store->length());
    if (command == "store.reload") {
        store->reload();
        return Result::success();
    }
    if (command == "store.save") {
        store->save();
        return Result::success();
    }
    return Result::failure("Command " + command + " not found");
}

void Bridge::handle(const permissions::Caller& caller, const std::string& message, Reply reply) {
    const json call = json::parse(message, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply(Result::failure("malformed bridge call"));
        return;
    }
    const std::string command = call["cmd"].get<std::string>();
    const json args = call.contains("args") && call["args"].is_object() ? call["args"] : json::object();

    std::optional<std::string> url;
    if (command == permissions::kOpenUrlCommand && args.contains("url") && args["url"].is_string()) {
        url = args["url"].get<std::string>();
    }
    if (std::optional<std::string> refused = context_.permissions.check(caller, command, url)) {
        reply(Result::failure(*refused));
        return;
    }

    if (command.starts_with("store.")) {
        // File access stays off the UI thread; the reply goes back to it.
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        workers_.post([this, command, args, shared_reply] {
            Result result;
            try {
                result = store_command(command, args);
            } catch (const std::exception& e) {
                result = Result::failure(e.what());
            }
            host_.post_to_ui([shared_reply, result = std::move(result)]() mutable { (*shared_reply)(std::move(result)); });
        });
        return;
    }

    try {
        const app::Identity& id = context_.identity;
        if (command == "app.name") return reply(Result::success(id.product_name));
        if (command == "app.version") return reply(Result::success(id.version));
        if (command == "app.identifier") return reply(Result::success(id.identifier));
        if (command == "app.bundle_type") return reply(Result::success(json(nullptr)));
        if (command == "app.host_version") return reply(Result::success(host_.host_framework_version()));
        if (command == permissions::kOpenUrlCommand) {
            if (std::optional<std::string> error = host_.open_with_default_handler(*url)) {
                return reply(Result::failure(*error));
            }
            return reply(Result::success());
        }
        if (command == "opener.reveal_item_in_dir") {
            if (std::optional<std::string> error = host_.reveal_in_folder(string_arg(args, "path"))) {
                return reply(Result::failure(*error));
            }
            return reply(Result::success());
        }
        if (command.starts_with("window.")) {
            if (std::optional<Result> result = host_.window_command(command, args)) return reply(std::move(*result));
        }
        reply(Result::failure("Command " + command + " not found"));
    } catch (const std::exception& e) {
        reply(Result::failure(e.what()));
    }
}

}  // namespace kelvarin::bridge
