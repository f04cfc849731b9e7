#pragma once
// The default Store: one SQLite database in write-ahead-log mode. Every
// message is committed before the call returns, so it survives a crash or a
// kill of the process. All statements are prepared once and bound by
// parameter.
#include <filesystem>
#include <memory>
#include <mutex>

#include "store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarin::relay {

class SqliteStore final : public Store {
public:
    // Opens (creating when missing) `data_dir`/relay.sqlite3.
    explicit SqliteStore(const std::filesystem::path& data_dir);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    static constexpr const char* kFileName = "relay.sqlite3";

    std::optional<RoomRecord> find_room(std::string_view room_id) override;
    bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) override;
    AppendResult append_message(std::string_view room_id, const NewMessage& message, std::size_t keep) override;
    std::vector<StoredMessage> history(std::string_view room_id, std::size_t limit) override;
    void touch_room(std::string_view room_id, std::int64_t now) override;
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override;
    void delete_room(std::string_view room_id) override;
    std::size_t room_count() override;
    void flush() override;

private:
    struct StatementFree {
        void operator()(sqlite3_stmt* statement) const;
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

    Statement prepare(const char* sql);
    void exec(const char* sql);
    [[noreturn]] void fail(const char* what);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    Statement find_room_, create_room_, next_id_, insert_message_, trim_, count_, history_, touch_, idle_,
        delete_messages_, delete_room_, room_count_, begin_, commit_, rollback_;
};

}  // namespace kelvarin::relay
