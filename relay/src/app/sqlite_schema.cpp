#include "sqlite_schema.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "message_batch.hpp"
#include "sqlite_statement.hpp"
#include "store.hpp"

namespace kelvarin::relay {
namespace {

// rooms.first_kept_id: the oldest id the room's history still holds (its
// next_message_id when it holds none). Older messages may remain in the
// batch that straddles it until that batch is trimmed whole, never shown.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
    room_id          TEXT PRIMARY KEY,
    password_hash    TEXT NOT NULL,
    next_message_id  INTEGER NOT NULL DEFAULT 1,
    created_at       INTEGER NOT NULL,
    last_active      INTEGER NOT NULL,
    first_kept_id    INTEGER NOT NULL DEFAULT 1
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS rooms_by_activity ON rooms (last_active);
CREATE TABLE IF NOT EXISTS message_batches (
    room_id        TEXT NOT NULL,
    first_id       INTEGER NOT NULL,
    message_count  INTEGER NOT NULL,
    messages       BLOB NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS message_batches_by_room ON message_batches (room_id, first_id);
)sql";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql, std::string_view what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

Statement prepare(sqlite3* db, const char* sql, std::string_view what) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(db, what);
    return Statement(statement);
}

std::int64_t single_integer(sqlite3* db, const char* sql, std::string_view what) {
    const Statement statement = prepare(db, sql, what);
    Use use(statement.get());
    if (use.step() != SQLITE_ROW) fail(db, what);
    return use.column_int(0);
}

bool has_table(sqlite3* db, const char* name) {
    const Statement statement =
        prepare(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", "cannot read the schema");
    Use use(statement.get());
    return use.static_text(1, name).step() == SQLITE_ROW;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    const Statement statement =
        prepare(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", "cannot read the schema");
    Use use(statement.get());
    return use.static_text(1, table).static_text(2, column).step() == SQLITE_ROW;
}

struct Moved {
    std::size_t messages = 0;
    std::size_t rooms = 0;
};

// The first format kept one row per message in `messages`; each room's run
// of consecutive ids becomes batches. Messages of rooms that no longer
// exist are dropped: a room made again under that ID numbers from 1.
Moved move_messages_to_batches(sqlite3* db) {
    exec(db,
         "UPDATE rooms SET first_kept_id = COALESCE("
         "(SELECT MIN(id) FROM messages WHERE messages.room_id = rooms.room_id), next_message_id)",
         "cannot update the schema");
    const Statement read = prepare(db,
                                   "SELECT room_id, id, sender_id, display_name, encrypted_content, iv, timestamp "
                                   "FROM messages WHERE room_id IN (SELECT room_id FROM rooms) ORDER BY room_id, id",
                                   "cannot read the old history");
    const Statement write =
        prepare(db, "INSERT INTO message_batches (room_id, first_id, message_count, messages) VALUES (?1, ?2, ?3, ?4)",
                "cannot write the new history");

    std::string room_id;
    std::int64_t first_id = 0;
    std::vector<NewMessage> batch;
    Moved moved;
    const auto write_batch = [&] {
        if (batch.empty()) return;
        std::vector<const NewMessage*> pointers;
        pointers.reserve(batch.size());
        for (const auto& m : batch) pointers.push_back(&m);
        const std::string bytes = encode_message_batch(pointers);
        Use use(write.get());
        use.static_text(1, room_id)
            .integer(2, first_id)
            .integer(3, static_cast<std::int64_t>(batch.size()))
            .static_blob(4, bytes);
        if (use.step() != SQLITE_DONE) fail(db, "cannot write the new history");
        moved.messages += batch.size();
        batch.clear();
    };
    Use rows(read.get());
    int rc = SQLITE_OK;
    while ((rc = rows.step()) == SQLITE_ROW) {
        std::string row_room = rows.column_text(0);
        const std::int64_t id = rows.column_int(1);
        const bool same_room = !batch.empty() && row_room == room_id;
        // A batch's ids are consecutive: a gap starts a new one.
        if (!same_room || id != first_id + static_cast<std::int64_t>(batch.size()) ||
            batch.size() == kMaxMessagesPerBatch) {
            write_batch();
            if (row_room != room_id || moved.rooms == 0) ++moved.rooms;
            room_id = std::move(row_room);
            first_id = id;
        }
        batch.push_back(NewMessage{rows.column_text(2), rows.column_text(3), rows.column_text(4), rows.column_text(5),
                                   rows.column_int(6)});
    }
    if (rc != SQLITE_DONE) fail(db, "cannot read the old history");
    write_batch();
    exec(db, "DROP TABLE messages", "cannot update the schema");
    return moved;
}

}  // namespace

void prepare_sqlite_schema(sqlite3* db) {
    // Immediate: two relays opening one database at once bring it up to
    // date one after the other, the second finding it done.
    exec(db, "BEGIN IMMEDIATE", "cannot start a transaction");
    try {
        const std::int64_t version = single_integer(db, "PRAGMA user_version", "cannot read the schema version");
        if (version > kSqliteSchemaVersion)
            throw StoreError("the database was written by a newer relay (format " + std::to_string(version) +
                             "; this relay reads format " + std::to_string(kSqliteSchemaVersion) + " and older)");
        std::optional<Moved> moved;
        if (version < kSqliteSchemaVersion) {
            const bool old_history = has_table(db, "messages");
            exec(db, kTables, "cannot set up the database");
            // An earlier relay's rooms table is kept, so it lacks the column.
            if (!has_column(db, "rooms", "first_kept_id"))
                exec(db, "ALTER TABLE rooms ADD COLUMN first_kept_id INTEGER NOT NULL DEFAULT 1",
                     "cannot update the schema");
            if (old_history) moved = move_messages_to_batches(db);
            exec(db, ("PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion)).c_str(),
                 "cannot set up the database");
        }
        exec(db, "COMMIT", "cannot set up the database");
        // Said once it holds, not while it could still be undone.
        if (moved)
            log_line("store: moved " + std::to_string(moved->messages) + " messages of " +
                     std::to_string(moved->rooms) + " rooms to the batched history format");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace kelvarin::relay
