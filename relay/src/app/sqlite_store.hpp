#pragma once
// The default Store: one SQLite database in write-ahead-log mode. Appends go
// to a writer thread that commits every message waiting in one transaction,
// so the event loops never wait on the disk and a busy relay pays for one
// commit per group, not per message. Each message is committed before its
// completion runs, so it survives a crash or a kill of the process once the
// relay passes it on. All statements are prepared once and bound by
// parameter.
//
// The log is copied back into the database (checkpointed, with its syncs) by
// a thread of its own while the writer goes on committing; the writer itself
// finishes the last of it between two groups only when the log has grown
// long, so the log starts over and stays bounded while appends rarely wait
// behind a checkpoint.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sqlite_write_health.hpp"
#include "store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarin::relay {

class SqliteStore final : public Store {
public:
    // Opens (creating when missing) `data_dir`/relay.sqlite3.
    explicit SqliteStore(const std::filesystem::path& data_dir);
    // Commits every append still waiting, then closes.
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    static constexpr const char* kFileName = "relay.sqlite3";

    std::optional<RoomRecord> find_room(std::string_view room_id) override;
    bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) override;
    // Never answers at once: the writer thread completes it.
    std::optional<AppendOutcome> append_message(std::string_view room_id, std::shared_ptr<const NewMessage> message,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override;
    std::vector<StoredMessage> history(std::string_view room_id, std::size_t limit) override;
    void touch_room(std::string_view room_id, std::int64_t now) override;
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override;
    void delete_room(std::string_view room_id) override;
    std::size_t room_count() override;
    // Waits for the appends submitted so far, then checkpoints.
    void flush() override;
    // False from a write the database refused as a whole (a full disk, a
    // file-size limit, an I/O error) until one succeeds again; while it is
    // false the writer tries one of its own every second.
    bool writable() const { return health_.writable(); }

    // One SQLite connection with its prepared statements; defined in the
    // source file.
    class Database;
    struct PendingAppend {
        std::string room_id;
        std::shared_ptr<const NewMessage> message;
        std::size_t keep;
        boost::asio::any_io_executor executor;  // tracks work while it waits
        AppendCompletion done;
    };

private:
    struct Queries;
    class GroupWriter;
    void write_loop(GroupWriter& writer);
    // An outcome per append of `group`, in order.
    std::vector<AppendOutcome> commit_group(GroupWriter& writer, std::span<PendingAppend> group);
    void probe(GroupWriter& writer);
    // Runs `write` on the callers' connection, noting a refusal in `health_`.
    template <class Write>
    decltype(auto) noting_failure(Write&& write);
    void delete_room_locked(std::string_view room_id);
    // After a group: asks the checkpointer for a copy, or lets the log start over.
    void pace_checkpoints(GroupWriter& writer);
    void checkpoint_loop();
    // Tells the log of a checkpoint's result `rc` on `db`: its first failure
    // and the first success after it.
    void checkpointed(int rc, sqlite3* db);

    WriteHealth health_;

    // Everything but appends, on the callers' threads, under `mutex_`.
    std::mutex mutex_;
    std::unique_ptr<Database> reader_;
    std::unique_ptr<Queries> queries_;

    // Appends: queued by any thread, committed by the writer alone.
    std::unique_ptr<Database> writer_db_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::vector<PendingAppend> queue_;
    bool writing_ = false;  // a group is being committed
    bool stopping_ = false;
    // What the writer's probe writes: as much as the last group refused.
    std::int64_t probe_bytes_ = 0;
    std::thread writer_;

    // Background checkpoints, asked for by the writer.
    std::unique_ptr<Database> checkpoint_db_;
    std::mutex checkpoint_mutex_;
    std::condition_variable checkpoint_changed_;
    bool checkpoint_due_ = false;
    bool checkpoint_stopping_ = false;
    std::atomic<bool> checkpoints_failing_{false};
    std::thread checkpointer_;
};

}  // namespace kelvarin::relay
