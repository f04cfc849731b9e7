// Every store behaves alike (the Redis one on a real redis-server); the
// SQLite one also keeps everything across a restart and a killed process.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "memory_store.hpp"
#include "redis_server.hpp"
#include "sqlite_store.hpp"
#include "temp_dir.hpp"

namespace kelvarin::relay {
namespace {

namespace fs = std::filesystem;

using kelvarin::testing::TempDir;

// The timestamp is at + n, so message(3, 500) is stamped 503. Tests of idle rooms choose `at` to
// put a message on the wanted side of their threshold.
NewMessage message(int n, std::int64_t at = 1000) {
    return NewMessage{"sender" + std::to_string(n), "Name " + std::to_string(n), "content" + std::to_string(n),
                      "iv" + std::to_string(n), at + n};
}

// One store under test: the name becomes part of the test's name, and open makes the store in the
// directory given, which the memory store ignores.
struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<Store>(const fs::path&)> open;
};

class StoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    // The order matters: members are built from the top and destroyed from the bottom, so the
    // directory exists before the store opens in it and outlives it. Each test gets a fresh
    // fixture and so starts with an empty store.
    TempDir dir;
    std::unique_ptr<Store> store = GetParam().open(dir.path());
};

TEST_P(StoreTest, CreatesEachRoomOnce) {
    EXPECT_FALSE(store->find_room("r1"));
    EXPECT_TRUE(store->create_room("r1", RoomRecord{"hash-1"}, 10));
    // A second creation reports false and must leave the record alone, so two callers racing for
    // one ID cannot replace each other's password.
    EXPECT_FALSE(store->create_room("r1", RoomRecord{"other"}, 11));
    ASSERT_TRUE(store->find_room("r1"));
    EXPECT_EQ(store->find_room("r1")->password_hash, "hash-1") << "the first creation wins";
    EXPECT_TRUE(store->create_room("r2", RoomRecord{""}, 10));
    EXPECT_EQ(store->find_room("r2")->password_hash, "");
    EXPECT_EQ(store->room_count(), 2u);
}

TEST_P(StoreTest, TreatsRoomIdsAsPlainValues) {
    // The quote would end a string literal if the ID were spliced into SQL. The room count and
    // history below show that the table is still there and the ID is stored as given.
    const std::string odd = "x'); DROP TABLE rooms; --";
    EXPECT_TRUE(store->create_room(odd, RoomRecord{"h"}, 1));
    store->append_and_wait(odd, message(1), 256);
    EXPECT_TRUE(store->create_room("plain", RoomRecord{""}, 1));
    EXPECT_EQ(store->room_count(), 2u);
    EXPECT_EQ(store->history(odd, 256).size(), 1u);
}

TEST_P(StoreTest, NumbersMessagesAndKeepsTheNewest) {
    ASSERT_TRUE(store->create_room("r", RoomRecord{""}, 0));
    ASSERT_TRUE(store->create_room("other", RoomRecord{""}, 0));
    for (int i = 1; i <= 300; ++i) {
        const auto result = store->append_and_wait("r", message(i), 256);
        ASSERT_EQ(result.id, i);
        // The count is what the room holds after trimming: it climbs to 256 with the 256th message
        // and stays there, while ids go on to 300.
        ASSERT_EQ(result.message_count, static_cast<std::size_t>(std::min(i, 256)));
    }
    EXPECT_EQ(store->append_and_wait("other", message(1), 256).id, 1) << "ids count per room";

    const auto history = store->history("r", 256);
    ASSERT_EQ(history.size(), 256u);
    // 300 - 256 + 1 = 45 is the oldest message left.
    EXPECT_EQ(history.front().id, 45);
    EXPECT_EQ(history.back().id, 300);
    for (std::size_t i = 1; i < history.size(); ++i) ASSERT_EQ(history[i].id, history[i - 1].id + 1);
    // Checks each message and not just the ends, so content stored under a neighbour's id would be
    // noticed.
    for (const auto& m : history) ASSERT_EQ(m.encrypted_content, "content" + std::to_string(m.id)) << m.id;
    const auto& last = history.back();
    EXPECT_EQ(last.sender_id, "sender300");
    EXPECT_EQ(last.display_name, "Name 300");
    EXPECT_EQ(last.encrypted_content, "content300");
    EXPECT_EQ(last.iv, "iv300");
    EXPECT_EQ(last.timestamp, 1300);

    const auto newest = store->history("r", 3);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest.front().id, 298) << "a limit keeps the newest, still oldest first";
    EXPECT_TRUE(store->history("missing", 256).empty());
}

TEST_P(StoreTest, KeepsTheNewestWhenTheLimitChanges) {
    ASSERT_TRUE(store->create_room("r", RoomRecord{""}, 0));
    // Reads the ids now held, oldest first. Message n is always the nth append here, so the sender
    // must match the id.
    const auto ids = [&] {
        std::vector<std::int64_t> out;
        for (const auto& m : store->history("r", 100)) {
            EXPECT_EQ(m.sender_id, "sender" + std::to_string(m.id));
            out.push_back(m.id);
        }
        return out;
    };
    for (int i = 1; i <= 7; ++i) store->append_and_wait("r", message(i), 5);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
    // The room held 3 to 7; with 8 added, a limit of 3 leaves 6, 7 and 8. The limit belongs to the
    // append and is not fixed for the room.
    EXPECT_EQ(store->append_and_wait("r", message(8), 3).message_count, 3u) << "a smaller limit drops the oldest";
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{6, 7, 8}));
    for (int i = 9; i <= 10; ++i) store->append_and_wait("r", message(i), 6);
    // Five messages under a limit of 6: raising the limit makes room for new messages but must not
    // bring back 5, which was dropped earlier.
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{6, 7, 8, 9, 10}));
    // With a limit of 0 the append succeeds, but the new message is trimmed along with all the
    // others.
    EXPECT_EQ(store->append_and_wait("r", message(11), 0).message_count, 0u);
    EXPECT_TRUE(ids().empty());
}

TEST_P(StoreTest, RefusesMessagesForMissingRooms) {
    // The waiting form throws the error; append_message hands the same type to its completion as
    // an outcome.
    EXPECT_THROW(store->append_and_wait("nowhere", message(1), 256), StoreError);
    ASSERT_TRUE(store->create_room("r", RoomRecord{""}, 0));
    EXPECT_EQ(store->append_and_wait("r", message(1), 256).id, 1) << "a failed append leaves nothing half done";
}

TEST_P(StoreTest, ListsAndDeletesIdleRooms) {
    ASSERT_TRUE(store->create_room("old", RoomRecord{""}, 100));
    ASSERT_TRUE(store->create_room("touched", RoomRecord{""}, 100));
    ASSERT_TRUE(store->create_room("chatty", RoomRecord{""}, 100));
    // Moves the room's last activity from 100 to 500, past the threshold of 400, without adding a
    // message.
    store->touch_room("touched", 500);
    // An append counts as activity at the message's own timestamp, here 600, and not at the time
    // of the clock.
    store->append_and_wait("chatty", NewMessage{"s", "n", "c", "i", 600}, 256);
    auto idle = store->rooms_idle_since(400);
    EXPECT_EQ(idle, std::vector<std::string>{"old"});

    // Deleting must take the messages and the numbering along with the room: the room made anew
    // below is empty and starts again at id 1.
    store->delete_room("chatty");
    EXPECT_FALSE(store->find_room("chatty"));
    EXPECT_TRUE(store->history("chatty", 256).empty());
    // A room made anew under the same ID starts empty.
    ASSERT_TRUE(store->create_room("chatty", RoomRecord{""}, 700));
    EXPECT_TRUE(store->history("chatty", 256).empty());
    EXPECT_EQ(store->append_and_wait("chatty", message(1), 256).id, 1);
}

TEST_P(StoreTest, CountsListsAndNumbersManyRoomsAppendedToFromSeveralThreads) {
    constexpr int kRooms = 200;
    constexpr int kThreads = 4;
    constexpr int kPerRoom = 10;
    const auto room = [](int r) { return "room-" + std::to_string(r); };
    for (int r = 0; r < kRooms; ++r) ASSERT_TRUE(store->create_room(room(r), RoomRecord{""}, 100));
    // Each thread appends to rooms of its own and to one room all share.
    ASSERT_TRUE(store->create_room("shared", RoomRecord{""}, 100));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 1; n <= kPerRoom; ++n) {
                // Thread t takes rooms t, t + 4, t + 8 and so on, so no two threads write to the
                // same numbered room. The timestamps run from 501 to 510, which keeps every room
                // written to out of the idle list at 400.
                for (int r = t; r < kRooms; r += kThreads)
                    if (r % 2 == 0) store->append_and_wait(room(r), message(n, 500), 256);
                store->append_and_wait("shared", message(n, 500), 256);
            }
        });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(store->room_count(), static_cast<std::size_t>(kRooms + 1));
    // The odd rooms were never written to: exactly they are idle.
    auto idle = store->rooms_idle_since(400);
    // The order of the idle list is not part of what is tested. Both lists are sorted as text,
    // where room-11 comes before room-3, so they can be compared whole.
    std::sort(idle.begin(), idle.end());
    std::vector<std::string> odd;
    for (int r = 1; r < kRooms; r += 2) odd.push_back(room(r));
    std::sort(odd.begin(), odd.end());
    EXPECT_EQ(idle, odd);
    for (int r = 0; r < kRooms; r += 2) {
        const auto history = store->history(room(r), 256);
        ASSERT_EQ(history.size(), static_cast<std::size_t>(kPerRoom)) << room(r);
        // One thread appended in turn to each of these rooms, so the tenth append must have id 10
        // whatever the other threads did.
        EXPECT_EQ(history.back().id, kPerRoom);
    }
    // The shared room numbered every append once, whoever made it.
    const auto shared = store->history("shared", 256);
    // Four threads with ten appends each make 40 messages, well under the limit. Ids running from
    // 1 to 40 without a gap show that no number was lost or given twice.
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(kThreads * kPerRoom));
    for (std::size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(shared[i].id, static_cast<std::int64_t>(i + 1));

    for (const auto& r : odd) store->delete_room(r);
    // The 100 even rooms and the shared one remain; the count must follow deletions as well as
    // creations.
    EXPECT_EQ(store->room_count(), static_cast<std::size_t>(kRooms / 2 + 1));
    EXPECT_TRUE(store->rooms_idle_since(400).empty());
}

// Collects the outcomes of appends made without waiting, in completion order.
class Outcomes {
public:
    // The completion keeps a pointer to this object, so the object must stay until every append
    // has completed; wait_for with the number of calls made is how the test ensures it.
    AppendCompletion record(std::string label) {
        return [this, label = std::move(label)](AppendOutcome outcome) { add(label, std::move(outcome)); };
    }
    // For a store that answers at once.
    void take(std::string label, std::optional<AppendOutcome> at_once) {
        // An empty optional means that the outcome will come through the completion instead.
        // Passing both through add gives one entry per call whichever way a store answers.
        if (at_once) add(std::move(label), std::move(*at_once));
    }
    // Waits up to 20 seconds and returns a copy taken under the lock. When time runs out it
    // records a failure and returns what has arrived, so the caller still has to check the size.
    std::vector<std::pair<std::string, AppendOutcome>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= count; }));
        return got_;
    }

private:
    void add(std::string label, AppendOutcome outcome) {
        // Completions may come from a store's own thread while the test is adding an outcome in
        // take.
        std::lock_guard lock(mutex_);
        got_.emplace_back(std::move(label), std::move(outcome));
        changed_.notify_all();
    }
    // Guards got_; changed_ is signalled after each outcome added.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, AppendOutcome>> got_;
};

TEST_P(StoreTest, NumbersAppendsInCallOrderWithoutWaiting) {
    const std::vector<std::string> rooms = {"a", "b", "c"};
    for (const auto& r : rooms) ASSERT_TRUE(store->create_room(r, RoomRecord{""}, 0));
    Outcomes outcomes;
    // More than the limit of 256, so trimming happens while appends are still waiting.
    constexpr int kPerRoom = 300;
    std::size_t calls = 0;
    for (int i = 1; i <= kPerRoom; ++i) {
        for (const auto& r : rooms) {
            const std::string label = r + ":" + std::to_string(i);
            // The label is copied for both ways an outcome can arrive, since it is not known
            // before the call which one the store will use.
            outcomes.take(label, store->append_message(r, std::make_shared<const NewMessage>(message(i)), 256, {},
                                                       outcomes.record(label)));
            ++calls;
        }
        // A missing room in the middle of a group fails alone.
        if (i == kPerRoom / 2) {
            outcomes.take("missing", store->append_message("missing", std::make_shared<const NewMessage>(message(0)),
                                                           256, {}, outcomes.record("missing")));
            ++calls;
        }
    }
    const auto got = outcomes.wait_for(calls);
    // Three rooms with 300 calls each and the one to the missing room make 901. An exact match
    // also shows that no outcome was delivered twice by now.
    ASSERT_EQ(got.size(), calls);
    for (const auto& [label, outcome] : got) {
        SCOPED_TRACE(label);
        if (label == "missing") {
            EXPECT_TRUE(std::holds_alternative<StoreError>(outcome));
            continue;
        }
        // The error text is fetched only when the assertion fails, as gtest evaluates what is
        // streamed only then, so the get does not throw for a successful append.
        ASSERT_TRUE(std::holds_alternative<AppendResult>(outcome)) << std::get<StoreError>(outcome).what();
        // Takes the number out of a label such as a:17. The offset of 2 relies on the room names
        // being one letter long.
        const int n = std::stoi(label.substr(2));
        EXPECT_EQ(std::get<AppendResult>(outcome).id, n) << "the nth call to a room gets id n";
        // Each outcome must carry the count as of its own append, even when many are committed
        // together: the 20th says 20, the 280th says 256.
        EXPECT_EQ(std::get<AppendResult>(outcome).message_count, static_cast<std::size_t>(std::min(n, 256)));
    }
    for (const auto& r : rooms) {
        const auto history = store->history(r, 256);
        ASSERT_EQ(history.size(), 256u);
        EXPECT_EQ(history.front().id, kPerRoom - 255);
        for (const auto& m : history) ASSERT_EQ(m.encrypted_content, "content" + std::to_string(m.id));
    }
}

// Runs every TEST_P above once for each kind. The last function puts the kind's name at the end of
// the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreTest,
    ::testing::Values(StoreKind{"memory", [](const fs::path&) { return std::make_unique<MemoryStore>(); }},
                      StoreKind{"sqlite", [](const fs::path& p) { return std::make_unique<SqliteStore>(p); }},
                      StoreKind{"redis", [](const fs::path& p) { return std::make_unique<RedisBackedStore>(p); }}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(SqliteStore, KeepsRoomsAndHistoryAcrossARestart) {
    TempDir dir;
    {
        SqliteStore store(dir.path());
        ASSERT_TRUE(store.create_room("r", RoomRecord{"scrypt$hash"}, 5));
        // Four more than the limit, so the reopened store must find a trimmed history, 5 to 260,
        // and not just everything ever written.
        for (int i = 1; i <= 260; ++i) store.append_and_wait("r", message(i), 256);
        store.flush();
    }
    // The first store is destroyed at the end of the block above, so everything from here on is
    // read from the file.
    SqliteStore store(dir.path());
    ASSERT_TRUE(store.find_room("r"));
    EXPECT_EQ(store.find_room("r")->password_hash, "scrypt$hash");
    const auto history = store.history("r", 256);
    ASSERT_EQ(history.size(), 256u);
    EXPECT_EQ(history.front().id, 5);
    EXPECT_EQ(history.back().id, 260);
    // Ids go on where they left off; none is handed out twice.
    EXPECT_EQ(store.append_and_wait("r", message(261), 256).id, 261);
    EXPECT_FALSE(store.create_room("r", RoomRecord{""}, 6));
}

TEST(SqliteStore, KeepsCommittedMessagesWhenTheProcessIsKilled) {
    TempDir dir;
    // The fork comes before this test opens a store. An SQLite connection must not be carried
    // across a fork, and threads other than the calling one do not exist in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The process dies right after the commits: no destructor, no flush.
        SqliteStore store(dir.path());
        store.create_room("r", RoomRecord{"h"}, 1);
        // Each call returns only after its message is committed, so all ten must survive. This
        // covers the death of the process, not a loss of power: what was written is still with the
        // operating system.
        for (int i = 1; i <= 10; ++i) store.append_and_wait("r", message(i), 256);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the child got as far as killing itself. An exception or a crash in the store
    // would end it by another signal or a plain exit, and the checks below would then test
    // something else.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // Opening the file recovers the commits that were still in the write-ahead log when the child
    // died.
    SqliteStore store(dir.path());
    ASSERT_TRUE(store.find_room("r"));
    const auto history = store.history("r", 256);
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history.back().encrypted_content, "content10");
    EXPECT_EQ(store.append_and_wait("r", message(11), 256).id, 11);
}

TEST(SqliteStore, UsesWriteAheadLogging) {
    TempDir dir;
    {
        SqliteStore store(dir.path());
        store.create_room("r", RoomRecord{""}, 1);
        // Checked while the store is open, because SQLite normally removes the log when the last
        // connection closes. After the block only the main file is looked for.
        EXPECT_TRUE(fs::exists(dir.path() / (std::string(SqliteStore::kFileName) + "-wal")));
    }
    EXPECT_TRUE(fs::exists(dir.path() / SqliteStore::kFileName));
}

// Under a steady stream of commits, with a reader in between, the log is
// copied back and starts over instead of growing with every message.
TEST(SqliteStore, KeepsTheLogBoundedUnderSteadyAppends) {
    TempDir dir;
    SqliteStore store(dir.path());
    constexpr int kRooms = 40;
    constexpr int kAppends = 12'000;  // about 150 MB of log if it never started over
    for (int r = 0; r < kRooms; ++r) store.create_room("r" + std::to_string(r), RoomRecord{""}, 1);
    std::atomic<bool> done{false};
    // A read in progress can keep SQLite from starting the log over, so the reader is there to get
    // in the way. Its loop has an end of its own as well as the flag.
    std::thread reader([&] {
        for (int i = 0; i < 100'000 && !done.load(); ++i) {
            (void)store.history("r0", 16);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Spreads the appends evenly, 300 to each of 40 rooms, and keeps 8 in each.
    for (int i = 1; i <= kAppends; ++i) store.append_and_wait("r" + std::to_string(i % kRooms), message(i), 8);
    done = true;
    reader.join();

    // The file does not shrink when the log merely starts over, so unless it is truncated its size
    // shows the longest the log has been. The bound is 48 MiB.
    const auto log_bytes = fs::file_size(dir.path() / (std::string(SqliteStore::kFileName) + "-wal"));
    EXPECT_LT(log_bytes, 48u << 20);
    const auto history = store.history("r1", 256);
    ASSERT_EQ(history.size(), 8u);
    // Room r1 gets appends 1, 41, 81 and so on; the last is 12000 - 40 + 1 = 11961, its 300th.
    EXPECT_EQ(history.back().encrypted_content, "content" + std::to_string(kAppends - kRooms + 1));
    EXPECT_EQ(history.back().id, kAppends / kRooms);
}

// Another process may read the database for as long as it likes: the log
// cannot start over meanwhile, and appends go on regardless.
TEST(SqliteStore, GoesOnAppendingWhileAnotherConnectionHoldsTheLog) {
    TempDir dir;
    SqliteStore store(dir.path());
    store.create_room("r", RoomRecord{""}, 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / SqliteStore::kFileName).c_str(), &other), SQLITE_OK);
    // BEGIN alone takes no snapshot; the SELECT starts the read, and the open transaction then
    // keeps it. In write-ahead mode such a reader does not block the writer, but the part of the
    // log it may need cannot be overwritten.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM message_batches;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    constexpr int kAppends = 6'000;  // well past the length at which the writer starts the log over
    // Asserts each id, so the first append that fails or is numbered wrongly ends the test at
    // once.
    for (int i = 1; i <= kAppends; ++i) ASSERT_EQ(store.append_and_wait("r", message(i), 4).id, i);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    const auto history = store.history("r", 256);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.back().id, kAppends);
}

TEST(SqliteStore, MakesANewDataDirectoryTheOwnersAlone) {
    TempDir dir;
    // Neither new nor data exists yet, so the store has to make the parent too.
    const fs::path data = dir.path() / "new" / "data";
    SqliteStore store(data);
    // The mask leaves out the special bits, such as a set-group-ID bit inherited from the parent,
    // so only the nine access bits are compared.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SqliteStore, ReportsAnUnusableDataDirectory) {
    TempDir dir;
    // A regular file stands where a parent directory would have to be, so the directory below it
    // cannot be made, whoever runs the test.
    const fs::path file = dir.path() / "not-a-dir";
    { std::ofstream(file) << "x"; }
    EXPECT_THROW(SqliteStore store(file / "sub"), StoreError);
}

TEST(SqliteStore, CompletesOnTheCallersLoopOnlyOnceTheMessageIsCommitted) {
    TempDir dir;
    SqliteStore store(dir.path());
    ASSERT_TRUE(store.create_room("r", RoomRecord{""}, 0));
    // Another connection to the same file sees only what is committed.
    SqliteStore other(dir.path());
    // Nothing runs this loop until all 50 appends are made, so a completion cannot run during the
    // submissions.
    boost::asio::io_context loop;
    int completed = 0;
    for (int i = 1; i <= 50; ++i) {
        const auto at_once = store.append_message("r", std::make_shared<const NewMessage>(message(i)), 256,
                                                  loop.get_executor(), [&, i](AppendOutcome outcome) {
                                                      // True only inside run() on this thread, so a
                                                      // completion called straight from the store's writer
                                                      // would be caught.
                                                      EXPECT_TRUE(loop.get_executor().running_in_this_thread());
                                                      // An ASSERT in here leaves only the completion. It
                                                      // then goes uncounted, and the count at the end
                                                      // fails as well.
                                                      ASSERT_TRUE(std::holds_alternative<AppendResult>(outcome));
                                                      const auto history = other.history("r", 256);
                                                      // At least i and not exactly i: later appends may
                                                      // have been committed by the time this completion
                                                      // runs.
                                                      ASSERT_GE(history.size(), static_cast<std::size_t>(i));
                                                      // Position i - 1 holds the ith message only because
                                                      // 50 messages stay under the limit of 256 and none
                                                      // has been trimmed.
                                                      EXPECT_EQ(history[static_cast<std::size_t>(i) - 1].id,
                                                                std::get<AppendResult>(outcome).id);
                                                      ++completed;
                                                  });
        // Empty for every call: this store answers through the completion alone.
        EXPECT_FALSE(at_once);
    }
    // No work guard: the pending completions alone keep the loop running.
    loop.run();
    EXPECT_EQ(completed, 50);
}

// Groups mix appends of several loops and rooms: each completion must run on
// its own caller's loop, in that caller's order, with its own outcome, and
// the loop must be left with no work of the store's once they have run.
TEST(SqliteStore, CompletesEachLoopsAppendsOnThatLoopInOrderWithTheirOwnOutcomes) {
    TempDir dir;
    SqliteStore store(dir.path());
    // The order is used further down: rooms[l + 1] is the room of loop l alone.
    const std::vector<std::string> rooms = {"shared", "only-a", "only-b"};
    for (const auto& r : rooms) ASSERT_TRUE(store.create_room(r, RoomRecord{""}, 0));
    struct Sent {
        std::string room;
        int n;  // the loop's nth call
    };
    // Only the loop's own thread touches these fields while it runs, and the test reads them after
    // the join, so they need no lock.
    struct Loop {
        boost::asio::io_context context;
        std::vector<Sent> sent;
        std::vector<std::pair<int, AppendOutcome>> completed;  // in completion order
        bool off_loop = false;
    };
    std::array<Loop, 2> loops;
    constexpr int kPerLoop = 400;
    for (std::size_t l = 0; l < loops.size(); ++l) {
        Loop& loop = loops[l];
        for (int n = 0; n < kPerLoop; ++n) {
            // A room of this loop's own, the room both share, and now and then one that is missing.
            const std::string room = n % 50 == 7 ? "missing" : n % 2 == 0 ? "shared" : l == 0 ? "only-a" : "only-b";
            // Of a loop's 400 calls, 200 go to the shared room, 8 to the missing one (7, 57 up to
            // 357) and 192 to its own. The shared room thus passes the limit of 256 while each
            // loop's own room is never trimmed.
            loop.sent.push_back({room, n});
        }
    }
    // Both loops submit at once, from their own threads, so groups mix them.
    std::vector<std::thread> threads;
    for (auto& loop : loops)
        threads.emplace_back([&store, &loop] {
            // Posted so that the appends are made from inside run(), on the loop's own thread, as
            // a server's handlers would make them.
            boost::asio::post(loop.context, [&store, &loop] {
                for (const Sent& sent : loop.sent)
                    store.append_message(sent.room, std::make_shared<const NewMessage>(message(sent.n)), 256,
                                         loop.context.get_executor(), [&loop, n = sent.n](AppendOutcome outcome) {
                                             // Noted in a flag and asserted once after the join,
                                             // instead of failing up to 400 times.
                                             if (!loop.context.get_executor().running_in_this_thread())
                                                 loop.off_loop = true;
                                             loop.completed.emplace_back(n, std::move(outcome));
                                         });
            });
            // Returns once every completion has run: nothing else keeps it going.
            loop.context.run();
        });
    for (auto& t : threads) t.join();

    std::map<std::string, std::int64_t> last_id;
    for (std::size_t l = 0; l < loops.size(); ++l) {
        SCOPED_TRACE("loop " + std::to_string(l));
        const Loop& loop = loops[l];
        EXPECT_FALSE(loop.off_loop);
        ASSERT_EQ(loop.completed.size(), loop.sent.size());
        // A room not yet seen starts at 0, so the first id must be above that.
        std::map<std::string, std::int64_t> previous;
        for (std::size_t i = 0; i < loop.completed.size(); ++i) {
            const auto& [n, outcome] = loop.completed[i];
            // As the completions keep the call order, the ith one belongs to sent[i], which is
            // where its room is looked up next.
            ASSERT_EQ(n, static_cast<int>(i)) << "completions keep the loop's call order";
            const std::string& room = loop.sent[i].room;
            if (room == "missing") {
                EXPECT_TRUE(std::holds_alternative<StoreError>(outcome)) << n;
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<AppendResult>(outcome)) << n;
            const std::int64_t id = std::get<AppendResult>(outcome).id;
            // Only greater, not the next number: in the shared room the other loop's appends take
            // ids in between.
            EXPECT_GT(id, previous[room]) << room << ": a later call gets a later id";
            previous[room] = id;
            // The highest id over both loops; for the shared room either loop may have had the
            // last append.
            last_id[room] = std::max(last_id[room], id);
        }
    }
    // Every stored message is the one its id was given for.
    for (const auto& r : rooms) {
        const auto history = store.history(r, 1000);
        // The shared room reached id 400 and holds 256; the others reached 192 and hold them all.
        // The read limit of 1000 is above both, so only trimming can shorten the list.
        ASSERT_EQ(static_cast<std::int64_t>(history.size()), std::min<std::int64_t>(last_id[r], 256)) << r;
        EXPECT_EQ(history.back().id, last_id[r]) << r;
    }
    // Each loop's own room holds every one of its messages under the id its completion gave.
    for (std::size_t l = 0; l < loops.size(); ++l) {
        std::map<std::int64_t, std::string> content_of;
        for (const auto& m : store.history(rooms[l + 1], 1000)) content_of[m.id] = m.encrypted_content;
        for (const auto& [n, outcome] : loops[l].completed) {
            if (loops[l].sent[static_cast<std::size_t>(n)].room != rooms[l + 1]) continue;
            // Both loops send the same content numbers, but only one writes to this room, so the
            // content under an id shows which call it was given to.
            EXPECT_EQ(content_of[std::get<AppendResult>(outcome).id], "content" + std::to_string(n));
        }
    }
}

TEST(SqliteStore, CommitsEveryWaitingAppendBeforeItCloses) {
    TempDir dir;
    // Declared outside the block so that it outlives the store, whose completions may still be
    // counting while it closes.
    std::atomic<int> completed{0};
    {
        SqliteStore store(dir.path());
        ASSERT_TRUE(store.create_room("r", RoomRecord{""}, 0));
        std::vector<std::thread> senders;
        senders.reserve(4);
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&store, &completed, t] {
                for (int i = 0; i < 100; ++i)
                    store.append_message("r", std::make_shared<const NewMessage>(message(t * 100 + i)), 1000, {},
                                         [&completed](const AppendOutcome& outcome) {
                                             if (std::holds_alternative<AppendResult>(outcome)) ++completed;
                                         });
            });
        // Only the submitting is finished here; many appends may still be waiting when the block
        // ends and the store's destructor runs.
        for (auto& s : senders) s.join();
    }
    // Read straight after the store is gone, with no further wait: each completion must have run
    // before the destructor returned.
    EXPECT_EQ(completed.load(), 400);
    SqliteStore reopened(dir.path());
    const auto history = reopened.history("r", 1000);
    ASSERT_EQ(history.size(), 400u);
    // The four senders interleave in no fixed order, so only the ids are checked, 1 to 400 without
    // a gap.
    for (std::size_t i = 0; i < history.size(); ++i) ASSERT_EQ(history[i].id, static_cast<std::int64_t>(i) + 1);
}

}  // namespace
}  // namespace kelvarin::relay
