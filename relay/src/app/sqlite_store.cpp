#include "sqlite_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "log.hpp"
#include "message_batch.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_statement.hpp"
#include "sqlite_write_health.hpp"

namespace kelvarin::relay {
namespace {

// The other connection (or another process) holds the write lock only for a
// group's commit: retry often and briefly instead of SQLite's default
// back-off, which sleeps for milliseconds at a time.
// `attempts`: a cap of its own (an int), or null for the default.
int retry_briefly(void* attempts, int attempt) {
    constexpr int kAttempts = 50'000;  // about five seconds
    if (attempt >= (attempts ? *static_cast<const int*>(attempts) : kAttempts)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

// Log lengths, in pages, that move checkpoints. A copy in the background
// for every so much new log (SQLite's own default limit, about 4 MB); the
// writer's own, which lets the log start over, only once it is long: that
// one holds up the appends that arrive meanwhile, for the copy of what the
// background checkpoint has not reached and two syncs.
constexpr int kBackgroundCheckpointPages = 1000;
constexpr int kRestartPages = 8000;  // about 32 MB of log
// How long the writer's restart waits for readers of the old log (another
// process's, say) before it gives up until the log has grown again.
constexpr int kRestartAttempts = 200;  // about 20 ms
// While writes fail, how often the idle writer tries one of its own, so
// /healthz and the log learn that space is back without waiting for a
// message; and how much it writes to find out: as much as the last group
// refused, within bounds, so a gap of a few pages left at the end of the
// log is not taken for space regained.
constexpr auto kProbeInterval = std::chrono::seconds(1);
constexpr std::int64_t kMinProbeBytes = 64 << 10;
constexpr std::int64_t kMaxProbeBytes = 4 << 20;

// What an append puts in the database, near enough.
std::int64_t stored_size(const NewMessage& m) {
    return static_cast<std::int64_t>(m.sender_id.size() + m.display_name.size() + m.encrypted_content.size() +
                                     m.iv.size() + 32);
}

// A failure of SQLite itself, with its result code.
class DatabaseError : public StoreError {
public:
    DatabaseError(const std::string& what, int code) : StoreError(what), code_(code) {}
    // The database takes no writes at all (a full disk, a file-size limit,
    // an I/O error, a file made read-only, a lock held elsewhere for
    // seconds), as opposed to a fault of one statement.
    bool cannot_write() const {
        switch (code_ & 0xff) {
            case SQLITE_FULL:
            case SQLITE_IOERR:
            case SQLITE_READONLY:
            case SQLITE_CANTOPEN:
            case SQLITE_BUSY: return true;
            default: return false;
        }
    }

private:
    int code_;
};

// Runs each completion where its caller asked, one hand-off per loop for the
// whole group rather than one per message: each is a wake-up of that loop.
// Each append goes back whole, so what its loop allocated for it (the room
// id, the completion, the work count) is freed there too: a free on another
// thread takes the lock of the allocating thread's arena, which that loop
// contends for with every allocation of its own.
void complete(std::vector<SqliteStore::PendingAppend>& group, std::vector<AppendOutcome>& outcomes) {
    struct Run {
        boost::asio::any_io_executor executor;
        std::vector<std::pair<SqliteStore::PendingAppend, AppendOutcome>> completions;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < group.size(); ++i) {
        auto& pending = group[i];
        if (!pending.executor) {
            pending.done(std::move(outcomes[i]));
            continue;
        }
        auto run = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.executor == pending.executor; });
        if (run == runs.end()) run = runs.insert(runs.end(), Run{pending.executor, {}});
        run->completions.emplace_back(std::move(pending), std::move(outcomes[i]));
    }
    for (auto& run : runs)
        boost::asio::post(run.executor, [completions = std::move(run.completions)]() mutable {
            for (auto& [pending, outcome] : completions) pending.done(std::move(outcome));
        });
}

}  // namespace

class SqliteStore::Database {
public:
    // `create`: also makes the schema (the first connection of a store).
    Database(const std::string& path, bool create) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            throw StoreError("cannot open " + path + ": " + message);
        }
        try {
            sqlite3_busy_handler(db_, retry_briefly, nullptr);
            {
                // WAL keeps readers and the writer apart; NORMAL sync in WAL
                // mode still makes each commit survive a crash of the process.
                Statement mode = prepare("PRAGMA journal_mode = WAL");
                Use use(mode.get());
                if (use.step() != SQLITE_ROW || use.column_text(0) != "wal") fail("cannot switch to WAL mode");
            }
            exec("PRAGMA synchronous = NORMAL");
            if (create) prepare_sqlite_schema(db_);
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
    }
    ~Database() {
        // Statements must go before the connection can close.
        statements_.clear();
        sqlite3_close_v2(db_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }

    // Owned by the connection, so it finalizes them before it closes.
    sqlite3_stmt* prepare_kept(const char* sql) { return statements_.emplace_back(prepare(sql)).get(); }

    Statement prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            fail("cannot prepare a statement");
        return Statement(statement);
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot set up the database");
    }
    [[noreturn]] void fail(const char* what) {
        throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    }

    void begin() {
        if (!begin_)
            begin_ = prepare_kept("BEGIN IMMEDIATE"), commit_ = prepare_kept("COMMIT"),
            rollback_ = prepare_kept("ROLLBACK");
        Use use(begin_);
        if (use.step() != SQLITE_DONE) fail("cannot start a transaction");
    }
    void commit(const char* what) {
        Use use(commit_);
        if (use.step() != SQLITE_DONE) fail(what);
    }
    // After a failed step SQLite may have rolled the transaction back itself
    // (it does on a full disk or an I/O error) or not: only an open one is.
    void rollback() {
        if (sqlite3_get_autocommit(db_)) return;
        Use use(rollback_);
        use.step();
    }

private:
    sqlite3* db_ = nullptr;
    std::vector<Statement> statements_;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
};

// The writer's statements and the group commit itself.
class SqliteStore::GroupWriter {
public:
    explicit GroupWriter(SqliteStore::Database& db)
        : db_(db),
          // A read and an update by key rather than one UPDATE ... RETURNING:
          // RETURNING collects its rows in a temporary table, whose set-up
          // costs more than both statements here, for every room of every
          // group.
          next_(db.prepare_kept("SELECT next_message_id, first_kept_id FROM rooms WHERE room_id = ?1")),
          number_(db.prepare_kept("UPDATE rooms SET next_message_id = ?2, first_kept_id = ?3, "
                                  "last_active = MAX(last_active, ?4) WHERE room_id = ?1")),
          insert_(db.prepare_kept("INSERT INTO message_batches (room_id, first_id, message_count, messages) "
                                  "VALUES (?1, ?2, ?3, ?4)")),
          // Whole batches only; the one that straddles the limit stays.
          trim_(db.prepare_kept("DELETE FROM message_batches WHERE room_id = ?1 AND first_id < ?2 "
                                "AND first_id + message_count <= ?2")),
          // A row of no room (room IDs are never empty) as large as the
          // group that failed, written and deleted again: a write that
          // succeeds shows there is room for such a group, where a
          // one-page write might fit into a gap a group does not.
          probe_write_(db.prepare_kept("INSERT OR REPLACE INTO message_batches (room_id, first_id, message_count, "
                                       "messages) VALUES ('', 0, 0, zeroblob(?1))")),
          probe_delete_(db.prepare_kept("DELETE FROM message_batches WHERE room_id = ''")) {
        sqlite3_wal_hook(db.handle(), &GroupWriter::on_commit, this);
    }

    SqliteStore::Database& db() { return db_; }
    // Pages in the log after the last commit.
    int log_pages() const { return log_pages_; }
    // The log length when the background checkpoint was last asked for,
    // and when the writer last tried to start the log over.
    int& asked_at() { return asked_at_; }
    int& restart_tried_at() { return restart_tried_at_; }

    // Commits the group in one transaction; an outcome per append, in order.
    // Throws StoreError when the transaction as a whole failed (nothing kept).
    std::vector<AppendOutcome> commit(std::span<SqliteStore::PendingAppend> group) {
        // The appends of each room, in the order they came: numbered, stored
        // and trimmed room by room, one statement per room where possible.
        std::vector<std::vector<std::size_t>> rooms;
        std::unordered_map<std::string_view, std::size_t> room_index;
        for (std::size_t i = 0; i < group.size(); ++i) {
            const auto [it, added] = room_index.try_emplace(group[i].room_id, rooms.size());
            if (added) rooms.emplace_back();
            rooms[it->second].push_back(i);
        }
        std::vector<AppendOutcome> outcomes(group.size(), AppendOutcome(StoreError("no such room")));
        db_.begin();
        try {
            for (const auto& appends : rooms) commit_room(group, appends, outcomes);
            db_.commit("cannot commit a message");
        } catch (...) {
            db_.rollback();
            throw;
        }
        return outcomes;
    }

    // A probe's row left by a relay killed between its two steps (up to
    // kMaxProbeBytes): gone at the next probe anyway, so a failure here is
    // left for the writes that follow to report.
    void forget_probe() {
        Use use(probe_delete_);
        use.step();
    }

    // Writes `bytes` and removes them again, each in a transaction of its
    // own; throws DatabaseError when either fails.
    void probe(std::int64_t bytes) {
        {
            Use use(probe_write_);
            use.integer(1, bytes);
            if (use.step() != SQLITE_DONE) db_.fail("cannot write to the database");
        }
        Use use(probe_delete_);
        if (use.step() != SQLITE_DONE) db_.fail("cannot write to the database");
    }

private:
    void commit_room(std::span<SqliteStore::PendingAppend> group, const std::vector<std::size_t>& appends,
                     std::vector<AppendOutcome>& outcomes) {
        const std::string_view room_id = group[appends.front()].room_id;
        std::int64_t newest_time = 0;
        for (const std::size_t i : appends) newest_time = std::max(newest_time, group[i].message->timestamp);
        // Ids of a room are consecutive from its oldest kept message, so the
        // count after each append follows from the ids alone.
        std::int64_t first_id = 0;
        std::int64_t kept_before = 0;
        {
            Use use(next_);
            use.static_text(1, room_id);
            const int rc = use.step();
            if (rc == SQLITE_DONE) return;  // no such room: those appends fail, the others go on
            if (rc != SQLITE_ROW) db_.fail("cannot number a message");
            first_id = use.column_int(0);
            kept_before = use.column_int(1);
        }
        std::int64_t oldest = kept_before;
        std::int64_t id = first_id;
        for (const std::size_t i : appends) {
            oldest = std::max(oldest, id - static_cast<std::int64_t>(group[i].keep) + 1);
            outcomes[i] = AppendResult{id, static_cast<std::size_t>(id - oldest + 1)};
            ++id;
        }
        const std::int64_t next_id = id;
        {
            Use use(number_);
            use.static_text(1, room_id).integer(2, next_id).integer(3, oldest).integer(4, newest_time);
            if (use.step() != SQLITE_DONE) db_.fail("cannot number a message");
        }
        // The group's messages still kept after it, in rows of a bounded
        // length; one trimmed by a later append of the same group is never
        // written.
        std::vector<const NewMessage*> batch;
        for (std::int64_t from = std::max(first_id, oldest); from < next_id;) {
            const auto length = std::min<std::int64_t>(next_id - from, kMaxMessagesPerBatch);
            batch.clear();
            for (std::int64_t k = 0; k < length; ++k)
                batch.push_back(group[appends[static_cast<std::size_t>(from - first_id + k)]].message.get());
            const std::string bytes = encode_message_batch(batch);
            Use use(insert_);
            use.static_text(1, room_id).integer(2, from).integer(3, length).static_blob(4, bytes);
            if (use.step() != SQLITE_DONE) db_.fail("cannot store a message");
            from += length;
        }
        if (oldest == kept_before) return;
        Use use(trim_);
        use.static_text(1, room_id).integer(2, oldest);
        if (use.step() != SQLITE_DONE) db_.fail("cannot trim a room's history");
    }

    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        static_cast<GroupWriter*>(self)->log_pages_ = pages;
        return SQLITE_OK;
    }

    SqliteStore::Database& db_;
    int log_pages_ = 0;
    int asked_at_ = 0;
    int restart_tried_at_ = 0;
    sqlite3_stmt* next_;
    sqlite3_stmt* number_;
    sqlite3_stmt* insert_;
    sqlite3_stmt* trim_;
    sqlite3_stmt* probe_write_;
    sqlite3_stmt* probe_delete_;
};

// The statements of the callers' connection.
struct SqliteStore::Queries {
    explicit Queries(Database& db)
        : find_room(db.prepare_kept("SELECT password_hash FROM rooms WHERE room_id = ?1")),
          create_room(db.prepare_kept(
              "INSERT INTO rooms (room_id, password_hash, created_at, last_active) VALUES (?1, ?2, ?3, ?3) "
              "ON CONFLICT (room_id) DO NOTHING")),
          // One statement, so one snapshot: the first id to show, and the
          // batches from the one that holds it on, oldest first.
          history(db.prepare_kept(
              "WITH kept AS (SELECT MAX(first_kept_id, next_message_id - ?2) AS start FROM rooms WHERE room_id = ?1) "
              "SELECT kept.start, b.first_id, b.message_count, b.messages FROM message_batches AS b, kept "
              "WHERE b.room_id = ?1 AND b.first_id >= COALESCE((SELECT MAX(first_id) FROM message_batches "
              "WHERE room_id = ?1 AND first_id <= kept.start), kept.start) ORDER BY b.first_id")),
          touch(db.prepare_kept("UPDATE rooms SET last_active = MAX(last_active, ?2) WHERE room_id = ?1")),
          idle(db.prepare_kept("SELECT room_id FROM rooms WHERE last_active < ?1")),
          delete_messages(db.prepare_kept("DELETE FROM message_batches WHERE room_id = ?1")),
          delete_room(db.prepare_kept("DELETE FROM rooms WHERE room_id = ?1")),
          room_count(db.prepare_kept("SELECT COUNT(*) FROM rooms")) {}
    sqlite3_stmt *find_room, *create_room, *history, *touch, *idle, *delete_messages, *delete_room, *room_count;
};

SqliteStore::SqliteStore(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // Password hashes and history live here: a new directory is the owner's alone.
    if (std::filesystem::create_directories(data_dir, ec))
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    if (ec) throw StoreError("cannot create the data directory " + data_dir.string() + ": " + ec.message());
    const std::string path = (data_dir / kFileName).string();
    reader_ = std::make_unique<Database>(path, true);
    queries_ = std::make_unique<Queries>(*reader_);
    writer_db_ = std::make_unique<Database>(path, false);
    // Room for every busy room's newest and oldest leaf pages: a page
    // evicted between two groups is read back with a system call in the
    // next, on the writer's critical path.
    writer_db_->exec("PRAGMA cache_size = -16384");  // KiB
    checkpoint_db_ = std::make_unique<Database>(path, false);
    // Checkpoints (which sync both files) run on the checkpointer and the
    // writer as paced below, never on a caller's thread.
    sqlite3_wal_autocheckpoint(reader_->handle(), 0);
    sqlite3_wal_autocheckpoint(writer_db_->handle(), 0);
    // Prepared here, so a database the writer cannot use fails the start.
    auto group_writer = std::make_unique<GroupWriter>(*writer_db_);
    group_writer->forget_probe();
    checkpointer_ = std::thread([this] { checkpoint_loop(); });
    writer_ = std::thread([this, w = std::move(group_writer)]() mutable { write_loop(*w); });
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    writer_.join();
    {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoint_stopping_ = true;
    }
    checkpoint_changed_.notify_all();
    checkpointer_.join();
}

void SqliteStore::pace_checkpoints(GroupWriter& writer) {
    const int pages = writer.log_pages();
    if (pages < writer.asked_at()) writer.asked_at() = writer.restart_tried_at() = 0;  // the log started over
    if (pages >= kRestartPages && pages - writer.restart_tried_at() >= kBackgroundCheckpointPages) {
        writer.restart_tried_at() = pages;
        // Restart: also waits, briefly, for a copy the checkpointer may
        // still be making and for readers of the old log, so the next
        // commit starts the log over. Busy: a reader held on; the
        // checkpointer goes on copying, and the writer tries again once the
        // log has grown.
        sqlite3* db = writer.db().handle();
        sqlite3_busy_handler(db, retry_briefly, const_cast<int*>(&kRestartAttempts));
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        sqlite3_busy_handler(db, retry_briefly, nullptr);
        checkpointed(rc, db);
        if (rc == SQLITE_OK) return;
    }
    if (pages - writer.asked_at() < kBackgroundCheckpointPages) return;
    writer.asked_at() = pages;
    {
        std::lock_guard lock(checkpoint_mutex_);
        checkpoint_due_ = true;
    }
    checkpoint_changed_.notify_one();
}

void SqliteStore::checkpoint_loop() {
    for (;;) {
        {
            std::unique_lock lock(checkpoint_mutex_);
            checkpoint_changed_.wait(lock, [this] { return checkpoint_due_ || checkpoint_stopping_; });
            if (checkpoint_stopping_) return;
            checkpoint_due_ = false;
        }
        // Passive: copies what no reader still needs and never blocks the writer.
        const int rc =
            sqlite3_wal_checkpoint_v2(checkpoint_db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        checkpointed(rc, checkpoint_db_->handle());
    }
}

void SqliteStore::checkpointed(int rc, sqlite3* db) {
    // Busy: a reader held on to the old log; not a failure.
    if (rc == SQLITE_BUSY) return;
    if (rc == SQLITE_OK) {
        if (checkpoints_failing_.exchange(false)) log_info("store: checkpoints succeed again");
        return;
    }
    // Nothing is lost (every commit is in the log) and the writer asks again
    // as the log grows: a full disk fails each, so only the first is told.
    if (!checkpoints_failing_.exchange(true))
        log_warning(std::string("store: checkpoint failed: ") + sqlite3_errmsg(db) +
                    "; tried again as the log grows, told again once one succeeds");
}

std::optional<AppendOutcome> SqliteStore::append_message(std::string_view room_id,
                                                         std::shared_ptr<const NewMessage> message, std::size_t keep,
                                                         boost::asio::any_io_executor executor, AppendCompletion done) {
    if (executor) executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        // The writer is busy or already awake: it takes this one with its next group.
        wake = queue_.empty() && !writing_;
        queue_.push_back(
            PendingAppend{std::string(room_id), std::move(message), keep, std::move(executor), std::move(done)});
    }
    if (wake) queue_changed_.notify_one();
    return std::nullopt;
}

void SqliteStore::write_loop(GroupWriter& writer) {
    std::vector<PendingAppend> group;
    for (;;) {
        {
            std::unique_lock lock(queue_mutex_);
            writing_ = false;
            queue_changed_.notify_all();  // for flush()
            const auto ready = [this] { return stopping_ || !queue_.empty(); };
            // A write refused on the callers' connection wakes the writer
            // too, so it probes even when no message comes.
            if (health_.writable()) queue_changed_.wait(lock, [&] { return ready() || !health_.writable(); });
            if (!ready() && !queue_changed_.wait_for(lock, kProbeInterval, ready)) {
                lock.unlock();
                probe(writer);
                continue;
            }
            if (queue_.empty()) return;
            group.swap(queue_);
            writing_ = true;
        }
        std::vector<AppendOutcome> outcomes = commit_group(writer, group);
        complete(group, outcomes);
        group.clear();
        pace_checkpoints(writer);
    }
}

std::vector<AppendOutcome> SqliteStore::commit_group(GroupWriter& writer, std::span<PendingAppend> group) {
    try {
        auto outcomes = writer.commit(group);
        health_.succeeded();
        return outcomes;
    } catch (const StoreError&) {
        // Each goes on its own below.
    }
    // One bad append must not sink the others, and on a disk that is nearly
    // full the first few may still fit. Once the database refuses one as a
    // whole, it would refuse the rest too: they fail without another try,
    // so a full disk costs two failed commits per group, not one per message.
    std::vector<AppendOutcome> outcomes;
    outcomes.reserve(group.size());
    std::optional<StoreError> refusing;
    std::uint64_t refused = 0;
    std::int64_t refused_bytes = 0;
    for (auto& pending : group) {
        if (refusing) {
            outcomes.emplace_back(*refusing);
            ++refused;
            refused_bytes += stored_size(*pending.message);
            continue;
        }
        try {
            outcomes.push_back(std::move(writer.commit({&pending, 1}).front()));
            health_.succeeded();
        } catch (const DatabaseError& e) {
            if (e.cannot_write()) {
                refusing = e;
                ++refused;
                refused_bytes += stored_size(*pending.message);
            }
            outcomes.emplace_back(e);
        } catch (const StoreError& e) {
            outcomes.emplace_back(e);
        }
    }
    if (refusing) {
        health_.failed(refusing->what(), refused);
        probe_bytes_ = std::clamp(refused_bytes, kMinProbeBytes, kMaxProbeBytes);
    }
    return outcomes;
}

void SqliteStore::probe(GroupWriter& writer) {
    try {
        writer.probe(std::max(probe_bytes_, kMinProbeBytes));
        health_.succeeded();
    } catch (const StoreError& e) {
        health_.failed(e.what(), 0);
    }
}

template <class Write>
decltype(auto) SqliteStore::noting_failure(Write&& write) {
    try {
        return std::forward<Write>(write)();
    } catch (const DatabaseError& e) {
        if (e.cannot_write()) {
            health_.failed(e.what());
            // Under the writer's lock, so it cannot miss the change between
            // its check and its wait.
            { std::lock_guard lock(queue_mutex_); }
            queue_changed_.notify_all();
        }
        throw;
    }
}

std::optional<RoomRecord> SqliteStore::find_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    Use use(queries_->find_room);
    use.text(1, room_id);
    const int rc = use.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) reader_->fail("cannot read a room");
    return RoomRecord{use.column_text(0)};
}

bool SqliteStore::create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return noting_failure([&] {
        Use use(queries_->create_room);
        use.text(1, room_id).text(2, room.password_hash).integer(3, now);
        if (use.step() != SQLITE_DONE) reader_->fail("cannot create a room");
        return sqlite3_changes(reader_->handle()) == 1;
    });
}

std::vector<StoredMessage> SqliteStore::history(std::string_view room_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    Use use(queries_->history);
    use.text(1, room_id).integer(2, static_cast<std::int64_t>(limit));
    std::vector<StoredMessage> messages;
    int rc = SQLITE_OK;
    while ((rc = use.step()) == SQLITE_ROW) {
        auto batch = decode_message_batch(use.column_blob(3), use.column_int(1),
                                          static_cast<std::size_t>(use.column_int(2)), use.column_int(0));
        messages.insert(messages.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    if (rc != SQLITE_DONE) reader_->fail("cannot read a room's history");
    return messages;
}

void SqliteStore::touch_room(std::string_view room_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    noting_failure([&] {
        Use use(queries_->touch);
        use.text(1, room_id).integer(2, now);
        if (use.step() != SQLITE_DONE) reader_->fail("cannot update a room");
    });
}

std::vector<std::string> SqliteStore::rooms_idle_since(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    Use use(queries_->idle);
    use.integer(1, cutoff);
    std::vector<std::string> rooms;
    int rc = SQLITE_OK;
    while ((rc = use.step()) == SQLITE_ROW) rooms.push_back(use.column_text(0));
    if (rc != SQLITE_DONE) reader_->fail("cannot list idle rooms");
    return rooms;
}

void SqliteStore::delete_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    noting_failure([&] { delete_room_locked(room_id); });
}

void SqliteStore::delete_room_locked(std::string_view room_id) {
    reader_->begin();
    try {
        {
            Use use(queries_->delete_messages);
            use.text(1, room_id);
            if (use.step() != SQLITE_DONE) reader_->fail("cannot delete a room's history");
        }
        {
            Use use(queries_->delete_room);
            use.text(1, room_id);
            if (use.step() != SQLITE_DONE) reader_->fail("cannot delete a room");
        }
        reader_->commit("cannot commit a room's deletion");
    } catch (...) {
        reader_->rollback();
        throw;
    }
}

std::size_t SqliteStore::room_count() {
    std::lock_guard lock(mutex_);
    Use use(queries_->room_count);
    if (use.step() != SQLITE_ROW) reader_->fail("cannot count rooms");
    return static_cast<std::size_t>(use.column_int(0));
}

void SqliteStore::flush() {
    {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
    }
    std::lock_guard lock(mutex_);
    const int rc = sqlite3_wal_checkpoint_v2(reader_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Busy: other processes (nodes of a cluster) still use the database. Every
    // commit is durable in the log already; the last one out compacts it.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) reader_->fail("cannot checkpoint the database");
}

}  // namespace kelvarin::relay
