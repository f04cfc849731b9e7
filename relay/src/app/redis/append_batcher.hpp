#pragma once
// Appends to rooms' histories in Redis, grouped: what is asked while earlier
// appends are on their way waits, and goes in one script call with the rest
// that waited. Per-message work in Redis (the script's own cost, a room's
// counter, its last use and its event, Redis's writes to disk) thus falls as
// the load grows, and at a low load an append still goes at once.
//
// Threading: append() may be called from any thread; the calls go out and
// are answered on the connection's loop. Completions are posted to the
// caller's executor, those for one executor in one post.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/any_io_executor.hpp>

#include "app/redis/connection.hpp"
#include "app/store.hpp"

namespace kelvarin::relay::redis {

class AppendBatcher : public std::enable_shared_from_this<AppendBatcher> {
public:
    struct Limits {
        // Script calls on their way at once: one answers while the next
        // group gathers behind the other.
        std::size_t calls_in_flight = 2;
        // Messages in one call at most, so that one call's answer (and the
        // wait of its first message) stays short.
        std::size_t messages_per_call = 128;
    };

    // Owned by a shared_ptr: the calls on their way hold it.
    static std::shared_ptr<AppendBatcher> create(Connection& redis, Limits limits) {
        return std::shared_ptr<AppendBatcher>(new AppendBatcher(redis, limits));
    }
    AppendBatcher(const AppendBatcher&) = delete;
    AppendBatcher& operator=(const AppendBatcher&) = delete;
    AppendBatcher(AppendBatcher&&) = delete;
    AppendBatcher& operator=(AppendBatcher&&) = delete;
    ~AppendBatcher() = default;

    // Appends to one room take increasing ids in the order of these calls.
    void append(std::string_view room_id, std::shared_ptr<const NewMessage> message, std::size_t keep,
                boost::asio::any_io_executor executor, AppendCompletion done);
    // Waits until nothing waits or is on its way, for `patience` at most;
    // false when something still was.
    bool drain(std::chrono::milliseconds patience);
    // Messages appended (and so published).
    std::uint64_t appended() const;

private:
    struct Pending {
        std::string room;
        std::shared_ptr<const NewMessage> message;
        std::size_t keep;
        boost::asio::any_io_executor executor;
        AppendCompletion done;
    };
    using Batch = std::vector<Pending>;

    AppendBatcher(Connection& redis, Limits limits) : redis_(redis), limits_(limits) {}
    void send_waiting();
    void send(std::shared_ptr<Batch> batch);
    void complete(Batch& batch, const std::optional<Reply>& reply);
    void schedule_locked();

    Connection& redis_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Batch waiting_;              // in call order
    std::size_t in_flight_ = 0;  // calls sent, not yet answered
    bool send_posted_ = false;
    std::uint64_t appended_ = 0;
};

// The script's arguments for `rooms` (the batch's rooms, in call order) and
// the order of the batch's messages in them: the messages of each room in
// call order, rooms in the order they first appear. A room whose `keep`
// changes starts a group of its own after its earlier one.
struct Grouping {
    std::vector<std::size_t> order;  // indices into the batch
    // Where each group starts in `order`, and its size.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
};
Grouping group_by_room(const std::vector<std::pair<std::string_view, std::size_t>>& room_and_keep);

}  // namespace kelvarin::relay::redis
