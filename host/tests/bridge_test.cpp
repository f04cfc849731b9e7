/*
 * Sends JSON messages to a real bridge and checks the replies, the error texts and the thread each
 * reply comes from. The fixture puts a real store service in a temporary directory behind the
 * bridge, next to a worker pool and a fake host that records opened URLs. Most tests go through
 * call(), which turns the callback reply into a return value by waiting on a future. Malformed
 * input and the thread checks use bridge.handle directly, because call() can send only valid JSON
 * and hides the replying thread.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <thread>

#include "app/context.hpp"
#include "test_support.hpp"

using nlohmann::json;
using namespace kelvarin;

namespace {

// Runs UI tasks inline and keeps opened URLs in call order, so a test can check both what reached
// the host and what was stopped before it.
class FakeHost final : public bridge::HostSide {
public:
    std::optional<bridge::Result> window_command(const std::string& command, const json&) override {
        if (command == "window.title") return bridge::Result::success(json("Kelvarin"));
        return std::nullopt;
    }
    std::optional<std::string> open_with_default_handler(const std::string& uri) override {
        opened.push_back(uri);
        // A URL containing "broken" makes the open fail after it has been recorded, so tests can
        // tell a failed open from one that never reached the host.
        if (uri.find("broken") != std::string::npos) return "no handler for " + uri;
        return std::nullopt;
    }
    std::optional<std::string> reveal_in_folder(const std::string&) override { return std::nullopt; }
    std::string host_framework_version() const override { return "test"; }
    // Running the task at once means no event loop is needed, and a reply posted to the UI comes
    // back on the thread that posted it.
    void post_to_ui(std::function<void()> task) override { task(); }
    std::vector<std::string> opened;
};

class BridgeTest : public ::testing::Test {
protected:
    // The initializers rely on declaration order: options() reads dir, and the bridge is given
    // context, stores, host and workers, so those members must stay declared above it. Destruction
    // runs in reverse, so the bridge goes first.
    BridgeTest()
        : stores(options()),
          bridge({context.identity.product_name, context.identity.version, context.identity.identifier},
                 context.permissions, stores, host, workers) {}

    store::StoreOptions options() {
        store::StoreOptions o;
        o.directory = dir.path();
        o.background_writer = false;
        return o;
    }

    // Blocks until the reply arrives, which keeps the promise captured by reference alive while a
    // worker answers. A command that never replies would hang the test, and a second reply would
    // make set_value throw. The default caller is the app's own page.
    bridge::Result call(const json& message, const permissions::Caller& caller = {"kelvarin://app", "main"}) {
        std::promise<bridge::Result> done;
        bridge.handle(caller, message.dump(), [&](bridge::Result r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }

    kelvarin::testing::TempDir dir;
    app::AppContext context;
    store::StoreService stores;
    FakeHost host;
    bridge::WorkerPool workers;
    bridge::Bridge bridge;
};

TEST_F(BridgeTest, StoreCallsRoundTripThroughMessages) {
    const json name = {{"name", "kelvarin-keys.json"}};
    // Asking for a store does not create it: the answer is false until store.load has run, then
    // true.
    EXPECT_EQ(call({{"cmd", "store.get_store"}, {"args", name}}).value, json(false));
    EXPECT_TRUE(call({{"cmd", "store.load"}, {"args", name}}).ok);
    EXPECT_EQ(call({{"cmd", "store.get_store"}, {"args", name}}).value, json(true));
    EXPECT_TRUE(
        call({{"cmd", "store.set"}, {"args", {{"name", "kelvarin-keys.json"}, {"key", "k"}, {"value", {{"a", 1}}}}}})
            .ok);

    const json key = {{"name", "kelvarin-keys.json"}, {"key", "k"}};
    EXPECT_EQ(call({{"cmd", "store.get"}, {"args", key}}).value, json({{"a", 1}}));
    EXPECT_EQ(call({{"cmd", "store.has"}, {"args", key}}).value, json(true));
    // Entries come back as an array of key and value pairs, not as an object.
    EXPECT_EQ(call({{"cmd", "store.entries"}, {"args", name}}).value, json::parse(R"([["k", {"a": 1}]])"));
    EXPECT_EQ(call({{"cmd", "store.length"}, {"args", name}}).value, json(1));
    EXPECT_EQ(call({{"cmd", "store.delete"}, {"args", key}}).value, json(true));
    // Reading a deleted key is a success without a value, not an error.
    const bridge::Result missing = call({{"cmd", "store.get"}, {"args", key}});
    EXPECT_TRUE(missing.ok);
    EXPECT_FALSE(missing.value);  // undefined for the page
}

TEST_F(BridgeTest, RefusalsCarryThePagesErrorTexts) {
    // The expected text names the ACL, so the refusal comes from the permission check and not from
    // FakeHost, which has no answer for this command.
    const bridge::Result title = call({{"cmd", "window.set_title"}, {"args", {{"title", "x"}}}});
    EXPECT_FALSE(title.ok);
    EXPECT_EQ(title.error, "Command window.set_title not allowed by ACL");
    EXPECT_EQ(call({{"cmd", "opener.open_path"}, {"args", {{"path", "/etc"}}}}).error,
              "Command opener.open_path not allowed by ACL");
    // This command is granted, as the https case in the next test shows. Here the URL itself is
    // refused, with a different text.
    EXPECT_EQ(call({{"cmd", "opener.open_url"}, {"args", {{"url", "ftp://example.org/"}}}}).error,
              "Not allowed to open url ftp://example.org/");
    EXPECT_EQ(
        call({{"cmd", "store.get"}, {"args", {{"name", "x"}, {"key", "k"}}}}, {"https://evil.example", "main"}).error,
        "Command store.get not allowed by ACL");
    EXPECT_TRUE(host.opened.empty());

    // A store name that climbs out of the directory must fail.
    EXPECT_FALSE(call({{"cmd", "store.load"}, {"args", {{"name", "../outside.json"}}}}).ok);
    EXPECT_FALSE(call({{"cmd", "store.get"}, {"args", {{"name", "x.json"}}}}).ok);  // no key
    // Bypasses call(), whose dump() always yields valid JSON. Text that does not parse must still
    // get a failed reply, or the wait below would never end.
    std::promise<bridge::Result> done;
    bridge.handle({"kelvarin://app", "main"}, "not json", [&](bridge::Result r) { done.set_value(std::move(r)); });
    EXPECT_FALSE(done.get_future().get().ok);
}

TEST_F(BridgeTest, OpenerAndQueriesReachTheHost) {
    EXPECT_TRUE(call({{"cmd", "opener.open_url"}, {"args", {{"url", "https://example.org/"}}}}).ok);
    const bridge::Result failed = call({{"cmd", "opener.open_url"}, {"args", {{"url", "https://broken.example/"}}}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "no handler for https://broken.example/");
    // Both URLs are listed, since the failing one reached the host too.
    EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.org/", "https://broken.example/"}));

    // The title is FakeHost's answer, while the app values below come from context.identity,
    // handed to the bridge in the fixture's constructor.
    EXPECT_EQ(call({{"cmd", "window.title"}}).value, json("Kelvarin"));
    EXPECT_EQ(call({{"cmd", "app.name"}}).value, json("kelvarin-desktop"));
    EXPECT_EQ(call({{"cmd", "app.version"}}).value, json("0.1.0"));
    EXPECT_EQ(call({{"cmd", "app.identifier"}}).value, json("com.pellomarsin.kelvarin-desktop"));
}

// Each operation the page is granted reaches its handler, on the thread it
// belongs to: none falls through to "not found", and the store's run on a
// worker, off the thread that called.
TEST_F(BridgeTest, EveryGrantedOperationIsDispatched) {
    const json store = {{"name", "kelvarin-keys.json"}};
    const json key = {{"name", "kelvarin-keys.json"}, {"key", "k"}};
    // store.load comes first, so the store is loaded when the later operations run. The empty
    // braces give null args, and store.set is sent without a value; both must still succeed.
    const std::pair<const char*, json> operations[] = {
        {"store.load", store},
        {"store.get_store", store},
        {"store.set", key},
        {"store.get", key},
        {"store.has", key},
        {"store.delete", key},
        {"store.keys", store},
        {"store.values", store},
        {"store.entries", store},
        {"store.length", store},
        {"store.clear", store},
        {"store.reset", store},
        {"store.reload", store},
        {"store.save", store},
        {"app.name", {}},
        {"app.version", {}},
        {"app.identifier", {}},
        {"app.bundle_type", {}},
        {"app.host_version", {}},
        {"opener.open_url", {{"url", "https://example.org/"}}},
        {"opener.reveal_item_in_dir", {{"path", "/tmp"}}},
    };
    for (const auto& [command, args] : operations) {
        // Operations that the permissions do not grant are skipped without failing.
        if (!context.permissions.grants(command)) continue;
        SCOPED_TRACE(command);
        std::promise<std::thread::id> replied_on;
        // Compared with the replying thread below. For app.name the ids are equal and the prefix
        // test is false, so both sides are true; for store.load a worker replies and both sides
        // are false.
        const std::thread::id caller = std::this_thread::get_id();
        bridge.handle({"kelvarin://app", "main"}, json{{"cmd", command}, {"args", args}}.dump(),
                      [&](const bridge::Result& r) {
                          EXPECT_TRUE(r.ok) << r.error;
                          replied_on.set_value(std::this_thread::get_id());
                      });
        // FakeHost runs UI tasks where they are posted: a store reply comes
        // from the worker, every other reply from the caller's thread.
        EXPECT_EQ(replied_on.get_future().get() == caller, !std::string_view(command).starts_with("store."));
    }
}

}  // namespace
