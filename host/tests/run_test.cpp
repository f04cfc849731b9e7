/*
 * Drives app::run from start to exit against a fake backend and checks the exit status, the text
 * on stderr and the file the store leaves on disk. The fake keeps the context and bridge it gets
 * in build, and create_window and run_event_loop then use them, so build has to come first. One
 * test follows a normal run, another makes a chosen step throw. The last one tests the worker
 * thread helper by itself, without a backend.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <stdexcept>

#include "app/worker_thread.hpp"
#include "test_support.hpp"

using namespace kelvarin;
using nlohmann::json;

namespace {

// A backend whose steps succeed or fail on request; the "page" stores one
// value through the bridge while the loop runs.
class FakeBackend final : public app::Backend {
public:
    explicit FakeBackend(std::filesystem::path data) : data_(std::move(data)) {}

    enum class Fail { nothing, build, window };
    Fail fail = Fail::nothing;
    bool window_created = false;

    void build(const app::AppContext& context, bridge::Bridge& bridge) override {
        if (fail == Fail::build) throw std::runtime_error("no web view runtime");
        // Only the addresses are kept, so the context and the bridge must outlive the event loop.
        context_ = &context;
        bridge_ = &bridge;
    }
    void create_window() override {
        if (fail == Fail::window) throw std::runtime_error("the web view could not be created");
        window_created = true;
        EXPECT_EQ(context_->window.label, "main");
        EXPECT_EQ(context_->window.title, "Kelvarin");
        // Four bytes for each pixel of a 96 by 96 icon, 36864 in all.
        EXPECT_EQ(context_->icon.rgba.size(), 96u * 96u * 4u);
    }
    int run_event_loop(std::function<void()> on_ready) override {
        on_ready();
        // A quit during on_ready ends the loop before the page does anything, so nothing is stored
        // in that case.
        if (quit_status_) return *quit_status_;
        // What the page does before the user closes the window.
        std::promise<bridge::Result> done;
        // The reply callback refers to the local promise. Waiting on its future below keeps the
        // promise alive until the reply has arrived, on whichever thread that happens.
        bridge_->handle(
            {"kelvarin://app", "main"},
            json{{"cmd", "store.set"}, {"args", {{"name", "kelvarin-keys.json"}, {"key", "k"}, {"value", 1}}}}.dump(),
            [&](bridge::Result r) { done.set_value(std::move(r)); });
        EXPECT_TRUE(done.get_future().get().ok);
        return 0;
    }
    // Only records the status. The loop looks at it once, right after on_ready, so a later call
    // would have no effect.
    void quit(int status) override { quit_status_ = status; }
    std::shared_ptr<protection::SecretProtector> secret_protector() override { return nullptr; }
    std::string user_data_folder() const override { return data_.string(); }

    std::optional<bridge::Result> window_command(const std::string&, const json&) override { return std::nullopt; }
    std::optional<std::string> open_with_default_handler(const std::string&) override { return std::nullopt; }
    std::optional<std::string> reveal_in_folder(const std::string&) override { return std::nullopt; }
    std::string host_framework_version() const override { return "fake"; }
    void post_to_ui(std::function<void()> task) override { task(); }

private:
    std::filesystem::path data_;
    const app::AppContext* context_ = nullptr;
    bridge::Bridge* bridge_ = nullptr;
    std::optional<int> quit_status_;
};

TEST(Run, ClosingTheWindowEndsWithZeroAfterTheStoreWrote) {
    kelvarin::testing::TempDir dir;
    FakeBackend backend(dir.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::run(backend), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing on a normal run
    EXPECT_TRUE(backend.window_created);
    // Written at exit, well before the 100 ms delay ran out.
    EXPECT_EQ(kelvarin::testing::read_file(dir.path() / "com.pellomarsin.kelvarin-desktop" / "kelvarin-keys.json"),
              "{\n  \"k\": 1\n}");
}

// Both failures end with the same status, so the prefix of the message is what tells a failed
// build from a failed window.
TEST(Run, StartUpFailuresExitWith101AndSayWhy) {
    struct Case {
        FakeBackend::Fail fail;
        const char* message;
    } cases[] = {
        {FakeBackend::Fail::build, "error while running application: no web view runtime\n"},
        {FakeBackend::Fail::window, "Failed to setup app: the web view could not be created\n"},
    };
    for (const Case& c : cases) {
        kelvarin::testing::TempDir dir;
        FakeBackend backend(dir.path());
        backend.fail = c.fail;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(app::run(backend), 101);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(WorkerThread, RunsOnItsOwnNamedThreadWithTheRequestedStack) {
    std::size_t stack = 0;
    // Linux limits a thread name to 16 bytes with its terminator; "build-context" takes 14.
    char name[16] = {};
    pthread_t caller = pthread_self();
    bool other_thread = false;
    // The body writes to locals of this test, which are read straight after the call, so the
    // helper must not return before the body has finished.
    app::run_on_worker(std::size_t{8} * 1024 * 1024, "build-context", [&] {
        pthread_attr_t attr;
        // A failed ASSERT leaves only the lambda. The stack size then stays 0 and the name empty,
        // so the checks after the call fail too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = !pthread_equal(caller, pthread_self());
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024u * 1024u);
    EXPECT_STREQ(name, "build-context");
    // An exception thrown on the worker has to reach the caller with its type intact.
    EXPECT_THROW(app::run_on_worker(1 << 20, "fails", [] { throw std::logic_error("broken"); }), std::logic_error);
}

}  // namespace
