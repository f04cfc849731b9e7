// The start-up routine on Windows with a stand-in window system: the context
// worker (CreateThread), the store under a data folder named outside the ANSI
// code page, the page's own origin, and DPAPI sealing the key file's secret.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "app/run.hpp"
#include "platform/windows/dpapi_protector.hpp"
#include "temp_dir.hpp"

using namespace kelvarin;
using nlohmann::json;

namespace {

// Plays both the window system and the page: the event loop sends one store.set call through the
// bridge and then returns as if the window had been closed. The secret protector is the real DPAPI
// one, so what reaches the disk has truly been sealed.
class FakeWindowSystem final : public app::Backend {
public:
    explicit FakeWindowSystem(std::string data_folder_utf8) : data_folder_(std::move(data_folder_utf8)) {}

    bool fail_build = false;
    // Starts as a failure, so a run that never reaches the page call cannot pass for a success.
    bridge::Result page_result = bridge::Result::failure("not called");

    void build(const app::AppContext& context, bridge::Bridge& bridge) override {
        // Thrown before the pointers are set; the loop must not run after this, as it would use a
        // null bridge.
        if (fail_build) throw std::runtime_error("the WebView2 runtime is not available");
        context_ = &context;
        bridge_ = &bridge;
    }
    void create_window() override {}
    int run_event_loop(std::function<void()> on_ready) override {
        on_ready();
        // The page stores its key pair, then the user closes the window.
        const json call = {{"cmd", "store.set"},
                           {"args", {{"name", "kelvarin-keys.json"}, {"key", "rsa_keypair"}, {"value", record()}}}};
        std::promise<bridge::Result> done;
        bridge_->handle({app::kContentOrigin, "main"}, call.dump(),
                        [&](bridge::Result r) { done.set_value(std::move(r)); });
        // Blocks until the bridge has replied, which also keeps the promise alive for the
        // callback. The result is kept so that the test can print its error text.
        page_result = done.get_future().get();
        return 0;
    }
    // Ignored, so a quit during on_ready would not stop the page call that follows.
    void quit(int) override {}
    std::shared_ptr<protection::SecretProtector> secret_protector() override {
        return platform::windows::make_dpapi_protector();
    }
    std::string user_data_folder() const override { return data_folder_; }

    std::optional<bridge::Result> window_command(const std::string&, const json&) override { return std::nullopt; }
    std::optional<std::string> open_with_default_handler(const std::string&) override { return std::nullopt; }
    std::optional<std::string> reveal_in_folder(const std::string&) override { return std::nullopt; }
    std::string host_framework_version() const override { return "fake"; }
    void post_to_ui(std::function<void()> task) override { task(); }

    // Static, so the test can compare the stored public key with the same source the page sent.
    static json record() {
        return {{"privateKey", {{"kty", "RSA"}, {"d", "secret-exponent"}}},
                {"publicKey", {{"kty", "RSA"}, {"n", "modulus"}}}};
    }

private:
    std::string data_folder_;
    const app::AppContext* context_ = nullptr;
    bridge::Bridge* bridge_ = nullptr;
};

// u8string gives UTF-8 whatever the ANSI code page is, whereas string() would convert to that code
// page and could fail or lose characters. The copy is needed because its char8_t elements do not
// convert to std::string by themselves.
std::string utf8_of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

}  // namespace

TEST(RunOnWindows, StoresSealedKeysUnderAUnicodeDataFolderAndExitsWithZero) {
    kelvarin::testing::WindowsTempDir dir;
    // Mixes a Latin letter with katakana: code page 1252 lacks the katakana and 932 lacks the ë.
    // The test does not create this folder, so the run has to.
    const std::filesystem::path folder = dir.path() / std::filesystem::path(L"Zo\u00eb \u30c6\u30b9\u30c8");
    FakeWindowSystem backend(utf8_of(folder));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::run(backend), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(backend.page_result.ok) << backend.page_result.error;

    const std::filesystem::path file = folder / "com.pellomarsin.kelvarin-desktop" / "kelvarin-keys.json";
    // Opened through the path object, so the wide name is used. A folder created under a garbled
    // name would make this open fail.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no key file at the wide path";
    std::ostringstream text;
    text << in.rdbuf();
    const json stored = json::parse(text.str());
    // Only the private half is replaced by its sealed form; the public half stays readable.
    EXPECT_EQ(stored["rsa_keypair"]["privateKey"]["protected"], "dpapi-current-user-v1");
    EXPECT_EQ(stored["rsa_keypair"]["publicKey"], FakeWindowSystem::record()["publicKey"]);
    // Searches the raw text rather than one parsed field, so a plain copy of the secret anywhere
    // in the file would show.
    EXPECT_EQ(text.str().find("secret-exponent"), std::string::npos);
}

TEST(RunOnWindows, AMissingWebViewRuntimeEndsStartUpWith101) {
    kelvarin::testing::WindowsTempDir dir;
    FakeWindowSystem backend(utf8_of(dir.path()));
    // Makes build throw, so the run has to end before any page call, and the exception's text must
    // appear after the prefix on stderr.
    backend.fail_build = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::run(backend), app::kExitFatal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error while running application: the WebView2 runtime is not available\n");
}
