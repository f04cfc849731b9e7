#pragma once
// The relay's store in Redis, shared by every node: rooms, their histories
// and their last use. A message's id, its append and its publication to the
// room's channel are one script, so every node sees a room's messages in id
// order, each only once it is in the history.
#include <atomic>
#include <cstdint>
#include <boost/asio/thread_pool.hpp>

#include "app/redis/append_batcher.hpp"
#include "app/redis/connection.hpp"
#include "app/store.hpp"

namespace kelvarin::relay::redis {

class RedisStore final : public Store {
public:
    // `redis` is the node's command connection; calls wait for its answers
    // and so must not run on its loop, nor on a client's: they run on this
    // store's own threads (run_off_loop).
    explicit RedisStore(Connection& redis, std::size_t threads = 4, AppendBatcher::Limits limits = {})
        : redis_(redis), appends_(AppendBatcher::create(redis, limits)), workers_(threads) {}
    ~RedisStore() override;
    RedisStore(const RedisStore&) = delete;
    RedisStore& operator=(const RedisStore&) = delete;
    RedisStore(RedisStore&&) = delete;
    RedisStore& operator=(RedisStore&&) = delete;

    std::optional<RoomRecord> find_room(std::string_view room_id) override;
    bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) override;
    // Grouped (AppendBatcher): appends asked while others are on their way
    // go to Redis together. Answers later, never at once.
    std::optional<AppendOutcome> append_message(std::string_view room_id, std::shared_ptr<const NewMessage> message,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override;
    std::vector<StoredMessage> history(std::string_view room_id, std::size_t limit) override;
    // Sent without waiting: a lost mark only makes a purge come earlier.
    void touch_room(std::string_view room_id, std::int64_t now) override;
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override;
    void delete_room(std::string_view room_id) override;
    bool delete_room_if_idle(std::string_view room_id, std::int64_t cutoff) override;
    std::size_t room_count() override;
    // The count of the latest answer; asks again in the background.
    std::size_t room_count_now() override;
    bool answers_at_once() const override { return false; }
    void run_off_loop(std::function<void()> work) override;
    // Redis keeps what it was given by its own persistence settings; the
    // work still on this store's threads finishes, and the appends on their
    // way are answered (unless Redis takes too long).
    void flush() override;

    std::uint64_t published() const { return appends_->appended(); }

private:
    Reply run(std::vector<std::string> args);
    Connection& redis_;
    const std::shared_ptr<AppendBatcher> appends_;
    std::atomic<std::size_t> known_room_count_{0};
    boost::asio::thread_pool workers_;
};

// The message of a stream entry ([id, [field, value, ...]]); nothing when the
// entry is not one of ours.
std::optional<StoredMessage> message_of_entry(const Reply& entry);
// A message as new_message sends it, given the fields' JSON without id and
// count (`tail`, from message_tail) and those two.
std::string new_message_payload(std::int64_t id, std::size_t count, std::string_view tail);
std::string message_tail(std::string_view sender_id, std::string_view display_name, std::string_view content,
                         std::string_view iv, std::int64_t timestamp);

}  // namespace kelvarin::relay::redis
