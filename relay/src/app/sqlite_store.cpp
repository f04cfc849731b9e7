#include "sqlite_store.hpp"

#include <string>

#include <sqlite3.h>

namespace kelvarin::relay {
namespace {

// Resets a statement when a use of it ends, however it ends.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& text(int index, std::string_view value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Use& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // SQLITE_ROW or SQLITE_DONE; anything else is an error for the caller.
    int step() { return sqlite3_step(statement_); }
    std::string column_text(int index) const {
        const auto* p = sqlite3_column_text(statement_, index);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)))
                 : std::string();
    }
    std::int64_t column_int(int index) const { return sqlite3_column_int64(statement_, index); }

private:
    sqlite3_stmt* statement_;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
    room_id          TEXT PRIMARY KEY,
    password_hash    TEXT NOT NULL,
    next_message_id  INTEGER NOT NULL DEFAULT 1,
    created_at       INTEGER NOT NULL,
    last_active      INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS messages (
    room_id            TEXT NOT NULL,
    id                 INTEGER NOT NULL,
    sender_id          TEXT NOT NULL,
    display_name       TEXT NOT NULL,
    encrypted_content  TEXT NOT NULL,
    iv                 TEXT NOT NULL,
    timestamp          INTEGER NOT NULL,
    PRIMARY KEY (room_id, id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS rooms_by_activity ON rooms (last_active);
PRAGMA user_version = 1;
)sql";

}  // namespace

void SqliteStore::StatementFree::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

SqliteStore::SqliteStore(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // Password hashes and history live here: a new directory is the owner's alone.
    if (std::filesystem::create_directories(data_dir, ec))
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    if (ec) throw StoreError("cannot create the data directory " + data_dir.string() + ": " + ec.message());
    const std::string path = (data_dir / kFileName).string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + ": " + message);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        {
            // WAL keeps readers and the writer apart; NORMAL sync in WAL mode
            // still makes each commit survive a crash of the process.
            Statement mode = prepare("PRAGMA journal_mode = WAL");
            Use use(mode.get());
            if (use.step() != SQLITE_ROW || use.column_text(0) != "wal") fail("cannot switch to WAL mode");
        }
        exec("PRAGMA synchronous = NORMAL");
        exec(kSchema);
        find_room_ = prepare("SELECT password_hash FROM rooms WHERE room_id = ?1");
        create_room_ = prepare(
            "INSERT INTO rooms (room_id, password_hash, created_at, last_active) VALUES (?1, ?2, ?3, ?3) "
            "ON CONFLICT (room_id) DO NOTHING");
        next_id_ = prepare(
            "UPDATE rooms SET next_message_id = next_message_id + 1, last_active = ?2 WHERE room_id = ?1 "
            "RETURNING next_message_id - 1");
        insert_message_ = prepare(
            "INSERT INTO messages (room_id, id, sender_id, display_name, encrypted_content, iv, timestamp) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        trim_ = prepare("DELETE FROM messages WHERE room_id = ?1 AND id <= ?2");
        count_ = prepare("SELECT COUNT(*) FROM messages WHERE room_id = ?1");
        history_ = prepare(
            "SELECT id, sender_id, display_name, encrypted_content, iv, timestamp FROM "
            "(SELECT * FROM messages WHERE room_id = ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id ASC");
        touch_ = prepare("UPDATE rooms SET last_active = MAX(last_active, ?2) WHERE room_id = ?1");
        idle_ = prepare("SELECT room_id FROM rooms WHERE last_active < ?1");
        delete_messages_ = prepare("DELETE FROM messages WHERE room_id = ?1");
        delete_room_ = prepare("DELETE FROM rooms WHERE room_id = ?1");
        room_count_ = prepare("SELECT COUNT(*) FROM rooms");
        begin_ = prepare("BEGIN IMMEDIATE");
        commit_ = prepare("COMMIT");
        rollback_ = prepare("ROLLBACK");
    } catch (...) {
        // Statements must go before the connection can close.
        find_room_.reset(), create_room_.reset(), next_id_.reset(), insert_message_.reset(), trim_.reset();
        count_.reset(), history_.reset(), touch_.reset(), idle_.reset(), delete_messages_.reset();
        delete_room_.reset(), room_count_.reset(), begin_.reset(), commit_.reset(), rollback_.reset();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore() {
    for (Statement* s : {&find_room_, &create_room_, &next_id_, &insert_message_, &trim_, &count_, &history_, &touch_,
                         &idle_, &delete_messages_, &delete_room_, &room_count_, &begin_, &commit_, &rollback_})
        s->reset();
    sqlite3_close_v2(db_);
}

SqliteStore::Statement SqliteStore::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        fail("cannot prepare a statement");
    return Statement(statement);
}

void SqliteStore::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot set up the database");
}

void SqliteStore::fail(const char* what) { throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_)); }

std::optional<RoomRecord> SqliteStore::find_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    Use use(find_room_.get());
    use.text(1, room_id);
    const int rc = use.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("cannot read a room");
    return RoomRecord{use.column_text(0)};
}

bool SqliteStore::create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Use use(create_room_.get());
    use.text(1, room_id).text(2, room.password_hash).integer(3, now);
    if (use.step() != SQLITE_DONE) fail("cannot create a room");
    return sqlite3_changes(db_) == 1;
}

AppendResult SqliteStore::append_message(std::string_view room_id, const NewMessage& message, std::size_t keep) {
    std::lock_guard lock(mutex_);
    {
        Use begin(begin_.get());
        if (begin.step() != SQLITE_DONE) fail("cannot start a transaction");
    }
    try {
        AppendResult result;
        {
            Use use(next_id_.get());
            use.text(1, room_id).integer(2, message.timestamp);
            const int rc = use.step();
            if (rc == SQLITE_DONE) throw StoreError("no such room");
            if (rc != SQLITE_ROW) fail("cannot number a message");
            result.id = use.column_int(0);
            // RETURNING rows are produced before the update completes; run it out.
            if (use.step() != SQLITE_DONE) fail("cannot number a message");
        }
        {
            Use use(insert_message_.get());
            use.text(1, room_id)
                .integer(2, result.id)
                .text(3, message.sender_id)
                .text(4, message.display_name)
                .text(5, message.encrypted_content)
                .text(6, message.iv)
                .integer(7, message.timestamp);
            if (use.step() != SQLITE_DONE) fail("cannot store a message");
        }
        {
            Use use(trim_.get());
            use.text(1, room_id).integer(2, result.id - static_cast<std::int64_t>(keep));
            if (use.step() != SQLITE_DONE) fail("cannot trim a room's history");
        }
        {
            Use use(count_.get());
            use.text(1, room_id);
            if (use.step() != SQLITE_ROW) fail("cannot count a room's messages");
            result.message_count = static_cast<std::size_t>(use.column_int(0));
        }
        Use commit(commit_.get());
        if (commit.step() != SQLITE_DONE) fail("cannot commit a message");
        return result;
    } catch (...) {
        Use rollback(rollback_.get());
        rollback.step();
        throw;
    }
}

std::vector<StoredMessage> SqliteStore::history(std::string_view room_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    Use use(history_.get());
    use.text(1, room_id).integer(2, static_cast<std::int64_t>(limit));
    std::vector<StoredMessage> messages;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        messages.push_back(StoredMessage{use.column_int(0), use.column_text(1), use.column_text(2), use.column_text(3),
                                         use.column_text(4), use.column_int(5)});
    if (rc != SQLITE_DONE) fail("cannot read a room's history");
    return messages;
}

void SqliteStore::touch_room(std::string_view room_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Use use(touch_.get());
    use.text(1, room_id).integer(2, now);
    if (use.step() != SQLITE_DONE) fail("cannot update a room");
}

std::vector<std::string> SqliteStore::rooms_idle_since(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    Use use(idle_.get());
    use.integer(1, cutoff);
    std::vector<std::string> rooms;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) rooms.push_back(use.column_text(0));
    if (rc != SQLITE_DONE) fail("cannot list idle rooms");
    return rooms;
}

void SqliteStore::delete_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    {
        Use begin(begin_.get());
        if (begin.step() != SQLITE_DONE) fail("cannot start a transaction");
    }
    try {
        {
            Use use(delete_messages_.get());
            use.text(1, room_id);
            if (use.step() != SQLITE_DONE) fail("cannot delete a room's history");
        }
        {
            Use use(delete_room_.get());
            use.text(1, room_id);
            if (use.step() != SQLITE_DONE) fail("cannot delete a room");
        }
        Use commit(commit_.get());
        if (commit.step() != SQLITE_DONE) fail("cannot commit a room's deletion");
    } catch (...) {
        Use rollback(rollback_.get());
        rollback.step();
        throw;
    }
}

std::size_t SqliteStore::room_count() {
    std::lock_guard lock(mutex_);
    Use use(room_count_.get());
    if (use.step() != SQLITE_ROW) fail("cannot count rooms");
    return static_cast<std::size_t>(use.column_int(0));
}

void SqliteStore::flush() {
    std::lock_guard lock(mutex_);
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Busy: other processes (nodes of a cluster) still use the database. Every
    // commit is durable in the log already; the last one out compacts it.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) fail("cannot checkpoint the database");
}

}  // namespace kelvarin::relay
