#include "store/store_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "store/store_file.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using kelvarin::store::StoreError;
using kelvarin::store::StoreOptions;
using kelvarin::store::StoreService;
using kelvarin::testing::ManualClock;
using kelvarin::testing::read_file;
using kelvarin::testing::TempDir;
using kelvarin::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
protected:
    std::unique_ptr<StoreService> make_service() {
        StoreOptions options;
        options.directory = dir.path() / "com.pellomarsin.kelvarin-desktop";
        options.clock = clock;
        options.background_writer = false;
        return std::make_unique<StoreService>(options);
    }
    fs::path file(const std::string& name = "kelvarin-keys.json") const {
        return dir.path() / "com.pellomarsin.kelvarin-desktop" / name;
    }
    std::vector<fs::path> files_in_data_dir() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(StoreTest, WritesOneHundredMillisecondsAfterTheLastChange) {
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    store->set("a", 1);
    clock->advance(99ms);
    service->write_due();
    EXPECT_FALSE(fs::exists(file()));
    clock->advance(1ms);
    service->write_due();
    EXPECT_EQ(json::parse(read_file(file())), json({{"a", 1}}));

    // Each further change within the delay starts it again.
    store->set("b", 2);
    clock->advance(80ms);
    store->set("c", 3);
    clock->advance(80ms);
    service->write_due();
    EXPECT_FALSE(json::parse(read_file(file())).contains("b"));
    clock->advance(20ms);
    service->write_due();
    EXPECT_EQ(json::parse(read_file(file())), json({{"a", 1}, {"b", 2}, {"c", 3}}));

    // Removing a key that is not there changes nothing and schedules nothing.
    EXPECT_FALSE(store->erase("missing"));
    EXPECT_FALSE(store->write_pending());
    EXPECT_TRUE(store->erase("a"));
    EXPECT_TRUE(store->write_pending());
}

TEST_F(StoreTest, HandlesOfOneNameShareOneContentAndReadTheFileOnce) {
    write_file(file(), R"({"kept": true})");
    auto service = make_service();
    auto first = service->open("kelvarin-keys.json");
    write_file(file(), R"({"changed": "on disk"})");  // not read again by the second open
    auto second = service->open("kelvarin-keys.json");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->get("kept"), json(true));
    first->set("x", "y");
    EXPECT_EQ(second->get("x"), json("y"));
    EXPECT_EQ(service->find("other.json"), nullptr);
    EXPECT_EQ(service->find("kelvarin-keys.json"), first);
}

TEST_F(StoreTest, FileLayoutIsExact) {
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    store->set("session_key_room-1", {{"roomId", "room-1"}, {"key", "AAEC"}, {"timestamp", 1700000000000}});
    store->set("rsa_keypair",
               {{"publicKey", {{"kty", "RSA"}, {"key_ops", {"encrypt"}}, {"e", "AQAB"}}}, {"timestamp", 5}});
    store->set("other", {{"name", "Zoë ✓"}, {"empty", json::object()}, {"list", json::array()}, {"n", -1.5}});
    store->save();
    const std::string expected =
        "{\n"
        "  \"other\": {\n"
        "    \"empty\": {},\n"
        "    \"list\": [],\n"
        "    \"n\": -1.5,\n"
        "    \"name\": \"Zo\xC3\xAB \xE2\x9C\x93\"\n"
        "  },\n"
        "  \"rsa_keypair\": {\n"
        "    \"publicKey\": {\n"
        "      \"e\": \"AQAB\",\n"
        "      \"key_ops\": [\n"
        "        \"encrypt\"\n"
        "      ],\n"
        "      \"kty\": \"RSA\"\n"
        "    },\n"
        "    \"timestamp\": 5\n"
        "  },\n"
        "  \"session_key_room-1\": {\n"
        "    \"key\": \"AAEC\",\n"
        "    \"roomId\": \"room-1\",\n"
        "    \"timestamp\": 1700000000000\n"
        "  }\n"
        "}";
    EXPECT_EQ(read_file(file()), expected);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, UnusableFilesOpenEmptyAndAreSetAsideBeforeTheFirstWrite) {
    for (const std::string& content : std::vector<std::string>{"not json {", "[1, 2, 3]", "\"text\"", "{\"a\": 1"}) {
        SCOPED_TRACE(content);
        fs::remove_all(file().parent_path());
        write_file(file(), content);
        auto service = make_service();
        auto store = service->open("kelvarin-keys.json");
        EXPECT_EQ(store->length(), 0u);
        store->set("fresh", 1);
        store->save();
        EXPECT_EQ(json::parse(read_file(file())), json({{"fresh", 1}}));

        std::vector<fs::path> set_aside;
        for (const fs::path& name : files_in_data_dir()) {
            if (name.string().starts_with("kelvarin-keys.json.unreadable-")) set_aside.push_back(name);
        }
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(read_file(file().parent_path() / set_aside[0]), content);
    }
}

// The process's time zone for one test, then back as it was. Tests run one
// at a time on one thread, so nobody reads the environment meanwhile.
namespace {
// NOLINTBEGIN(concurrency-mt-unsafe)
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* saved = std::getenv("TZ")) saved_ = saved;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};
// NOLINTEND(concurrency-mt-unsafe)
}  // namespace

TEST(StoreFile, SetAsideNamesCarryTheTimeInUtc) {
    const ScopedTimeZone east("EAST-14");  // UTC+14: a local time would show
    const auto at = [](std::int64_t seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    EXPECT_EQ(kelvarin::store::utc_stamp(at(0)), "19700101T000000Z");
    EXPECT_EQ(kelvarin::store::utc_stamp(at(951782399)), "20000228T235959Z");
    EXPECT_EQ(kelvarin::store::utc_stamp(at(951782400)), "20000229T000000Z");
    EXPECT_EQ(kelvarin::store::utc_stamp(at(1773480413) + std::chrono::milliseconds(999)), "20260314T092653Z");
}

TEST_F(StoreTest, MissingAndEmptyFilesOpenEmptyWithNothingSetAside) {
    write_file(file("empty.json"), "");
    auto service = make_service();
    EXPECT_EQ(service->open("kelvarin-keys.json")->length(), 0u);
    auto empty = service->open("empty.json");
    EXPECT_EQ(empty->length(), 0u);
    empty->set("k", "v");
    empty->save();
    for (const fs::path& name : files_in_data_dir()) EXPECT_EQ(name.string().find("unreadable"), std::string::npos);
}

TEST_F(StoreTest, WritesReplaceTheFileWholeAndLeaveNoTemporaryFiles) {
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    store->set("v", 1);
    store->save();
    // A second name for the old file: an in-place rewrite would change it too.
    const fs::path old_link = dir.path() / "old-version";
    fs::create_hard_link(file(), old_link);
    store->set("v", 2);
    store->save();
    EXPECT_EQ(json::parse(read_file(old_link)), json({{"v", 1}}));
    EXPECT_EQ(json::parse(read_file(file())), json({{"v", 2}}));
    for (const fs::path& name : files_in_data_dir()) EXPECT_EQ(name.string().find(".tmp-"), std::string::npos) << name;
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangesForTheNextWrite) {
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    // The data directory's place is taken by a file: the write cannot happen.
    fs::create_directories(dir.path());
    write_file(dir.path() / "com.pellomarsin.kelvarin-desktop", "in the way");
    store->set("kept", "yes");
    EXPECT_THROW(store->save(), StoreError);
    clock->advance(100ms);
    service->write_due();  // background writes do not throw
    EXPECT_TRUE(store->last_write_error());
    EXPECT_EQ(store->get("kept"), json("yes"));

    fs::remove(dir.path() / "com.pellomarsin.kelvarin-desktop");
    store->save();
    EXPECT_EQ(json::parse(read_file(file())), json({{"kept", "yes"}}));
    EXPECT_FALSE(store->last_write_error());
}

// Nothing else may change to start another write (a first start stores the
// identity once): a failed write is tried again by itself, backing off, and
// the failure and the recovery are each reported once.
TEST_F(StoreTest, AFailedWriteIsTriedAgainByItselfWithABackOff) {
    std::vector<std::string> reports;
    StoreOptions options;
    options.directory = file().parent_path();
    options.clock = clock;
    options.background_writer = false;
    options.report = [&](const std::string& line) { reports.push_back(line); };
    StoreService service(options);
    auto store = service.open("kelvarin-keys.json");

    const fs::path in_the_way = file().parent_path();
    fs::create_directories(dir.path());
    const auto obstruct = [&] { write_file(in_the_way, "in the way"); };
    const auto clear_the_way = [&] { fs::remove(in_the_way); };
    // Runs the writes due after `wait`; whether the file then exists.
    const auto written_after = [&](std::chrono::milliseconds wait) {
        clock->advance(wait);
        service.write_due();
        return fs::exists(file());
    };

    obstruct();
    store->set("identity", "new");
    EXPECT_FALSE(written_after(100ms));
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_TRUE(reports[0].starts_with("cannot write " + file().string() + ": ")) << reports[0];
    EXPECT_TRUE(reports[0].ends_with(" (trying again)")) << reports[0];
    EXPECT_TRUE(store->write_pending());

    // Failing the same way again is not reported again; the waits double.
    EXPECT_FALSE(written_after(1000ms));
    EXPECT_FALSE(written_after(2000ms));
    EXPECT_EQ(reports.size(), 1U);
    clear_the_way();
    EXPECT_FALSE(written_after(3999ms));
    EXPECT_TRUE(written_after(1ms));
    EXPECT_EQ(json::parse(read_file(file())), json({{"identity", "new"}}));
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[1], file().string() + ": written again");
    EXPECT_FALSE(store->write_pending());

    // A good write starts the back-off afresh; it stops growing at the longest.
    fs::remove_all(in_the_way);
    obstruct();
    store->set("room", "key");
    EXPECT_FALSE(written_after(100ms));
    for (const auto wait : {1s, 2s, 4s, 8s, 16s, 30s}) EXPECT_FALSE(written_after(wait));
    clear_the_way();
    EXPECT_FALSE(written_after(29999ms));
    EXPECT_TRUE(written_after(1ms));
    EXPECT_EQ(json::parse(read_file(file())), json({{"identity", "new"}, {"room", "key"}}));
}

TEST_F(StoreTest, TheBackgroundWriterTriesAFailedWriteAgain) {
    std::mutex mutex;
    std::vector<std::string> reports;
    StoreOptions options;
    options.directory = file().parent_path();
    options.retry_first = 20ms;
    options.report = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        reports.push_back(line);
    };
    StoreService service(options);  // real clock, real thread
    fs::create_directories(dir.path());
    write_file(file().parent_path(), "in the way");
    service.open("kelvarin-keys.json")->set("k", "v");
    const auto reported = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    for (int i = 0; i < 500 && reported() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reported(), 1U);
    fs::remove(file().parent_path());
    for (int i = 0; i < 500 && !fs::exists(file()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(json::parse(read_file(file())), json({{"k", "v"}}));
}

// A writer killed between creating its temporary file and renaming it leaves
// the file behind, with a whole store's content in it.
TEST_F(StoreTest, LeftoverTemporaryFilesOfTheStoreAreRemovedOnOpenAndAfterAFailedWrite) {
    write_file(file(), R"({"identity": "kept"})");
    const std::vector<std::string> leftovers = {".kelvarin-keys.json.tmp-Ab12Cd", ".kelvarin-keys.json.tmp-1234-5678"};
    const std::vector<std::string> not_ours = {".other.json.tmp-Ab12Cd", "kelvarin-keys.json.tmp-Ab12Cd",
                                               ".kelvarin-keys.json.unreadable-20260101T000000Z",
                                               ".kelvarin-keys.json.lock"};
    for (const auto& name : leftovers) write_file(file(name), R"({"identity": "secret copy"})");
    for (const auto& name : not_ours) write_file(file(name), "someone else's");

    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("identity"), json("kept"));
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(file(name))) << name;
    for (const auto& name : not_ours) EXPECT_TRUE(fs::exists(file(name))) << name;

    // A write that cannot rename (the file's place is a directory that is not
    // empty) takes its own and any other leftover with it.
    write_file(file(leftovers[0]), "left by a writer that died meanwhile");
    fs::remove(file());
    fs::create_directories(file() / "in-the-way");
    store->set("identity", "new");
    EXPECT_THROW(store->save(), StoreError);
    for (const fs::path& name : files_in_data_dir()) {
        EXPECT_FALSE(name.string().starts_with(".kelvarin-keys.json.tmp-")) << name;
    }
}

// kill -9 between the temporary file and the rename, then a new start.
TEST_F(StoreTest, AWriterKilledBeforeItsRenameLeavesTheFileWholeAndNothingBehind) {
    {
        auto service = make_service();
        auto store = service->open("kelvarin-keys.json");
        store->set("identity", "first");
        store->save();
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child stops inside its write: after the temporary file exists,
        // before the rename, and is killed there.
        StoreOptions options;
        options.directory = file().parent_path();
        options.background_writer = false;
        StoreService other(options);
        auto theirs = other.open("kelvarin-keys.json");
        theirs->set("identity", std::string(1 << 22, 'x'));  // big enough to still be writing
        theirs->save();
        _exit(0);
    }
    // Wait for the child's temporary file to appear, then kill it.
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            seen = seen || e.path().filename().string().starts_with(".kelvarin-keys.json.tmp-");
        }
        if (!seen) std::this_thread::sleep_for(1ms);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) GTEST_SKIP() << "the child finished its write before it could be killed";
    ASSERT_TRUE(seen);

    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("identity"), json("first"));
    for (const fs::path& name : files_in_data_dir()) {
        EXPECT_FALSE(name.string().starts_with(".kelvarin-keys.json.tmp-")) << name;
    }
}

TEST_F(StoreTest, RefusesNamesThatCouldLeaveTheDataDirectory) {
    auto service = make_service();
    for (const std::string& name : std::vector<std::string>{
             "", ".", "..", "../escape.json", "a/b.json", "/etc/passwd", "a\\b.json", "C:evil.json", ".hidden",
             "line\nbreak", std::string("nul\0x", 5), std::string(256, 'a'), std::string("bad\xff", 4)}) {
        EXPECT_THROW(service->open(name), StoreError) << name;
    }
    for (const std::string& name :
         std::vector<std::string>{"kelvarin-keys.json", "settings", "Ünïcode data.json", "a..b"}) {
        EXPECT_NO_THROW(service->open(name)) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
}

TEST_F(StoreTest, ClearReloadAndExit) {
    write_file(file(), R"({"a": 1, "b": 2})");
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");
    store->set("c", 3);
    store->reload();  // drops the unwritten change
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(store->write_pending());

    store->clear();
    store->set("only", true);
    service->on_exit();  // writes without waiting for the delay
    EXPECT_EQ(json::parse(read_file(file())), json({{"only", true}}));
}

TEST_F(StoreTest, ExitWritesEveryOpenStore) {
    auto service = make_service();
    service->open("kelvarin-keys.json")->set("k", 1);
    service->open("untouched.json");
    service->on_exit();
    EXPECT_EQ(read_file(file()), "{\n  \"k\": 1\n}");
    EXPECT_EQ(read_file(file("untouched.json")), "{}");
}

TEST_F(StoreTest, BackgroundWriterWritesWithoutBeingAsked) {
    StoreOptions options;
    options.directory = file().parent_path();
    StoreService service(options);  // real clock, real thread
    service.open("kelvarin-keys.json")->set("k", "v");
    for (int i = 0; i < 200 && !fs::exists(file()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(json::parse(read_file(file())), json({{"k", "v"}}));
}

// Two instances of the app on one data directory: each applies only its own
// changes on top of what the other wrote, under the file lock.
TEST_F(StoreTest, TwoProcessesOnOneFileKeepEachOthersRecords) {
    write_file(file(), R"({"shared": "old", "doomed": 1})");
    auto service = make_service();
    auto store = service->open("kelvarin-keys.json");  // read before the other process writes

    constexpr int kRounds = 40;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            StoreOptions options;
            options.directory = file().parent_path();
            options.background_writer = false;
            StoreService other(options);
            auto theirs = other.open("kelvarin-keys.json");
            theirs->set("shared", "from child");
            for (int i = 0; i < kRounds; ++i) {
                theirs->set("child_" + std::to_string(i), i);
                theirs->save();
            }
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    for (int i = 0; i < kRounds; ++i) {
        store->set("parent_" + std::to_string(i), i);
        store->save();
    }
    store->erase("doomed");
    store->save();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    store->save();  // nothing of its own left to change: takes the file as it is

    const json on_disk = json::parse(read_file(file()));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(on_disk.value("child_" + std::to_string(i), -1), i);
        EXPECT_EQ(on_disk.value("parent_" + std::to_string(i), -1), i);
    }
    EXPECT_EQ(on_disk["shared"], "from child");  // the parent never changed it
    EXPECT_FALSE(on_disk.contains("doomed"));
    // The parent's own view now includes the child's records.
    EXPECT_EQ(store->get("child_0"), json(0));
}

}  // namespace

namespace {

// Records every ask for its key; to_page/to_disk pass records through.
class AskCountingCodec final : public kelvarin::store::RecordCodec {
public:
    PageForm to_page(const std::string&, const json& stored) override { return {stored, false}; }
    std::optional<json> to_disk(const std::string&, const json& record) override { return record; }
    bool wait_ready(std::chrono::milliseconds limit) override {
        asks.push_back(limit);
        return true;
    }
    std::vector<std::chrono::milliseconds> asks;
};

}  // namespace

// The key's look-up runs GIO on a thread of its own; started while the web
// engine still initialises its classes, the two deadlocked in GLib. So building
// the service asks nothing, and the start-up asks when it is safe, not waiting.
TEST_F(StoreTest, TheKeyIsAskedOnlyWhenTheStartUpSaysSoAndWithoutWaiting) {
    auto codec = std::make_shared<AskCountingCodec>();
    StoreOptions options;
    options.directory = dir.path() / "com.pellomarsin.kelvarin-desktop";
    options.clock = clock;
    options.background_writer = false;
    options.codec = codec;
    StoreService service(options);
    EXPECT_TRUE(codec->asks.empty());
    service.start_key_lookup();
    ASSERT_EQ(codec->asks.size(), 1U);
    EXPECT_EQ(codec->asks[0], 0ms);
}
