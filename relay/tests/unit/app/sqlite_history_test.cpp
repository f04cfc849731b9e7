// How the SQLite store lays out history: a group's run of a room's messages
// in rows of bounded length, trimmed to exactly the newest, and a database
// of the earlier one-row-per-message layout brought over whole.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "message_batch.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_store.hpp"
#include "temp_dir.hpp"

namespace kelvarin::relay {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;

// Every field is built from n, so a stored message can be checked against its number alone:
// message(300) has content300, iv300 and timestamp 1300. The checks that compare content with id
// hold only where n is the id the store will give.
NewMessage message(int n) {
    return NewMessage{"sender" + std::to_string(n), "Name " + std::to_string(n), "content" + std::to_string(n),
                      "iv" + std::to_string(n), 1000 + n};
}

// A connection of the test's own to the store's file.
class Sql {
public:
    explicit Sql(const fs::path& dir) {
        // sqlite3_open makes the file if there is none, which the earlier-layout test relies on. A
        // constructor cannot use ASSERT, so a failure is only recorded here.
        if (sqlite3_open((dir / SqliteStore::kFileName).c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open";
        // The store's writer may hold the lock when this connection wants it; wait up to five
        // seconds instead of failing with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    // Runs a whole script of statements separated by semicolons. SQLite allocates the error text,
    // so it goes back through sqlite3_free, which accepts null.
    void exec(const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
        sqlite3_free(error);
    }
    // Gives the first column of the first row, or -1 without a row. An SQL NULL, such as MAX over
    // an empty table, reads as 0.
    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

// Reads the room's ids oldest first and checks on the way that each content belongs to its id, so
// callers must have appended message(n) as the nth message.
std::vector<std::int64_t> ids(SqliteStore& store, const std::string& room) {
    std::vector<std::int64_t> out;
    for (const auto& m : store.history(room, 1000)) {
        EXPECT_EQ(m.encrypted_content, "content" + std::to_string(m.id)) << "message " << m.id;
        out.push_back(m.id);
    }
    return out;
}

// Both ends are included: range(1, 1) holds one id.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t id = first; id <= last; ++id) out.push_back(id);
    return out;
}

// Appends `count` messages to `room` while another connection holds the
// write lock, so the writer finds them all waiting and commits them as one
// group (all but perhaps the first, which it may already be holding).
std::vector<AppendResult> append_as_one_group(SqliteStore& store, const fs::path& dir, const std::string& room,
                                              int first, int count, std::size_t keep) {
    Sql blocker(dir);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for its first write and
    // hold up nobody.
    blocker.exec("BEGIN IMMEDIATE");
    std::mutex mutex;
    std::condition_variable changed;
    // Sized before the first append, so a completion can fill its own slot while later appends are
    // still being made.
    std::vector<AppendResult> results(static_cast<std::size_t>(count));
    int done = 0;
    for (int i = 0; i < count; ++i)
        store.append_message(room, std::make_shared<const NewMessage>(message(first + i)), keep, {},
                             [&, i](AppendOutcome outcome) {
                                 std::lock_guard lock(mutex);
                                 EXPECT_TRUE(std::holds_alternative<AppendResult>(outcome));
                                 if (auto* result = std::get_if<AppendResult>(&outcome))
                                     results[static_cast<std::size_t>(i)] = *result;
                                 ++done;
                                 changed.notify_all();
                             });
    // The lock must go before the wait below: until then the writer cannot commit, and no
    // completion would come. The wait counts all completions because they refer to this function's
    // locals.
    blocker.exec("COMMIT");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == count; }));
    return results;
}

TEST(SqliteHistory, SplitsALongRunOfARoomIntoBoundedRows) {
    TempDir dir;
    SqliteStore store(dir.path());
    ASSERT_TRUE(store.create_room("r", RoomRecord{""}, 0));
    // The limit of 256 is above the hundred messages, so nothing is trimmed and only the splitting
    // into rows shows.
    const auto results = append_as_one_group(store, dir.path(), "r", 1, 100, 256);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].id, i + 1);
    EXPECT_EQ(ids(store, "r"), range(1, 100)) << "read back across the rows' boundaries";
    Sql sql(dir.path());
    EXPECT_LE(sql.integer("SELECT MAX(message_count) FROM message_batches"),
              static_cast<std::int64_t>(kMaxMessagesPerBatch));
    EXPECT_GE(sql.integer("SELECT COUNT(*) FROM message_batches"), 4) << "a hundred messages in rows of at most 32";
}

// The row that straddles the limit keeps older messages on disk for a while;
// they must never come back, not even when the limit is raised.
TEST(SqliteHistory, KeepsExactlyTheNewestWhenAGroupRunsPastTheLimit) {
    TempDir dir;
    {
        SqliteStore store(dir.path());
        ASSERT_TRUE(store.create_room("r", RoomRecord{""}, 0));
        // With 100 messages and a limit of 10, most of the group is already too old by the time it
        // is committed.
        const auto results = append_as_one_group(store, dir.path(), "r", 1, 100, 10);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(results[static_cast<std::size_t>(i)].message_count,
                      static_cast<std::size_t>(std::min(i + 1, 10)));
        EXPECT_EQ(ids(store, "r"), range(91, 100));
        {
            Sql sql(dir.path());
            // At most 41: the 10 kept, plus up to 31 older ones in the row that also holds the
            // oldest kept message. A row goes only as a whole.
            EXPECT_LE(sql.integer("SELECT SUM(message_count) FROM message_batches"),
                      static_cast<std::int64_t>(10 + kMaxMessagesPerBatch - 1))
                << "what a group trims is not written, or deleted with it";
        }
        // 101 leaves 91 in the row 91-100, trimmed but not deleted.
        EXPECT_EQ(store.append_and_wait("r", message(101), 10).message_count, 10u);
        EXPECT_EQ(ids(store, "r"), range(92, 101));
        // The room held 92 to 101, so 102 makes 11. A count of 12 would mean that 91, still on
        // disk in its row, had been taken back in.
        EXPECT_EQ(store.append_and_wait("r", message(102), 50).message_count, 11u) << "a raised limit brings none back";
        EXPECT_EQ(ids(store, "r"), range(92, 102));
        EXPECT_EQ(store.history("r", 3).front().id, 100) << "a smaller read limit still gives the newest";
    }
    // The first store is closed by now, so where the trimmed part ends must come from the file and
    // not from memory.
    SqliteStore store(dir.path());
    EXPECT_EQ(ids(store, "r"), range(92, 102)) << "after a restart";
}

TEST(SqliteHistory, BringsOverADatabaseOfTheEarlierLayout) {
    TempDir dir;
    {
        Sql sql(dir.path());
        // As the earlier relay made it.
        sql.exec(R"sql(
            CREATE TABLE rooms (room_id TEXT PRIMARY KEY, password_hash TEXT NOT NULL,
                next_message_id INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL,
                last_active INTEGER NOT NULL) WITHOUT ROWID;
            CREATE TABLE messages (room_id TEXT NOT NULL, id INTEGER NOT NULL, sender_id TEXT NOT NULL,
                display_name TEXT NOT NULL, encrypted_content TEXT NOT NULL, iv TEXT NOT NULL,
                timestamp INTEGER NOT NULL, PRIMARY KEY (room_id, id)) WITHOUT ROWID;
            CREATE INDEX rooms_by_activity ON rooms (last_active);
            PRAGMA user_version = 1;
            INSERT INTO rooms VALUES ('busy', 'scrypt$hash', 301, 5, 50), ('quiet', '', 1, 5, 6),
                ('all-trimmed', '', 8, 5, 7);
        )sql");
        // One transaction around all the inserts; otherwise each would be a commit of its own.
        sql.exec("BEGIN");
        // The values are spliced into the SQL as they are, which works because message() produces
        // no quotes.
        const auto insert = [&](const std::string& room, int id) {
            const NewMessage m = message(id);
            sql.exec("INSERT INTO messages VALUES ('" + room + "', " + std::to_string(id) + ", '" + m.sender_id +
                     "', '" + m.display_name + "', '" + m.encrypted_content + "', '" + m.iv + "', " +
                     std::to_string(m.timestamp) + ")");
        };
        // 256 messages, 45 to 300, matching the next_message_id of 301 given to the room above.
        for (int id = 45; id <= 300; ++id) insert("busy", id);
        for (int id = 1; id <= 3; ++id) insert("gone", id);  // a room deleted without its messages
        sql.exec("COMMIT");
    }
    {
        SqliteStore store(dir.path());
        ASSERT_TRUE(store.find_room("busy"));
        EXPECT_EQ(store.find_room("busy")->password_hash, "scrypt$hash");
        const auto history = store.history("busy", 256);
        ASSERT_EQ(history.size(), 256u);
        EXPECT_EQ(history.front().id, 45);
        EXPECT_EQ(history.back().sender_id, "sender300");
        EXPECT_EQ(history.back().display_name, "Name 300");
        EXPECT_EQ(history.back().iv, "iv300");
        EXPECT_EQ(history.back().timestamp, 1300);
        EXPECT_EQ(ids(store, "busy"), range(45, 300));
        // The 257th message pushes out 45, so trimming must work on rows that were brought over
        // just as on new ones.
        const auto next = store.append_and_wait("busy", message(301), 256);
        EXPECT_EQ(next.id, 301) << "ids go on where they left off";
        EXPECT_EQ(next.message_count, 256u);
        EXPECT_EQ(ids(store, "busy"), range(46, 301));

        EXPECT_TRUE(store.history("quiet", 256).empty());
        EXPECT_EQ(store.append_and_wait("quiet", message(1), 256).id, 1);
        // This room has no messages but a next id of 8, so the number must come from the room's
        // own record; counting from stored messages would start again at 1.
        const auto after_trim = store.append_and_wait("all-trimmed", message(8), 256);
        EXPECT_EQ(after_trim.id, 8);
        EXPECT_EQ(after_trim.message_count, 1u);

        // Creation succeeds only if the three orphaned messages did not bring a room with them.
        // Had they survived, ids 2 and 3 would show up in the list below.
        ASSERT_TRUE(store.create_room("gone", RoomRecord{""}, 9));
        EXPECT_EQ(store.append_and_wait("gone", message(1), 256).id, 1) << "no leftover of the deleted room";
        EXPECT_EQ(ids(store, "gone"), range(1, 1));
    }
    Sql sql(dir.path());
    EXPECT_EQ(sql.integer("PRAGMA user_version"), kSqliteSchemaVersion);
    EXPECT_EQ(sql.integer("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'messages'"), 0);
    SqliteStore again(dir.path());
    EXPECT_EQ(ids(again, "busy"), range(46, 301)) << "opened again, nothing moves twice";
}

TEST(SqliteHistory, RefusesADatabaseOfALaterRelay) {
    TempDir dir;
    { SqliteStore store(dir.path()); }
    {
        Sql sql(dir.path());
        // Raises the version by one over a database the store has just made, so the version is the
        // only thing that differs.
        sql.exec("PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion + 1));
    }
    try {
        SqliteStore store(dir.path());
        ADD_FAILURE() << "opened a database of a later format";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("newer relay"), std::string::npos) << e.what();
    }
    // Reads the version through a plain connection after the failed opening, since the store
    // itself refuses the file.
    Sql sql(dir.path());
    EXPECT_EQ(sql.integer("PRAGMA user_version"), kSqliteSchemaVersion + 1) << "left as it was";
}

}  // namespace
}  // namespace kelvarin::relay
