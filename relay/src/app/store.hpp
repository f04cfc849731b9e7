#pragma once
// What the relay keeps beyond a connection: rooms (with their password hash)
// and each room's newest messages. Implementations are thread-safe and throw
// StoreError when they cannot do what was asked.
//
// Appends are asynchronous, so a store can commit many messages at once
// (one transaction, one pipeline) while no event loop waits for it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <boost/asio/any_io_executor.hpp>

namespace kelvarin::relay {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RoomRecord {
    std::string password_hash;  // empty: the room admits anyone
};

struct NewMessage {
    std::string sender_id;
    std::string display_name;
    std::string encrypted_content;
    std::string iv;
    std::int64_t timestamp = 0;  // seconds since the Unix epoch
};

struct StoredMessage {
    std::int64_t id = 0;  // increases by one per message of its room, never reused
    std::string sender_id;
    std::string display_name;
    std::string encrypted_content;
    std::string iv;
    std::int64_t timestamp = 0;
};

struct AppendResult {
    std::int64_t id = 0;
    std::size_t message_count = 0;  // messages the room holds after the append
};

// What became of one append: committed, or why not (nothing of it is kept).
using AppendOutcome = std::variant<AppendResult, StoreError>;
using AppendCompletion = std::function<void(AppendOutcome)>;

class Store {
public:
    virtual ~Store() = default;

    virtual std::optional<RoomRecord> find_room(std::string_view room_id) = 0;
    // Creates the room unless it exists; true when this call created it.
    virtual bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) = 0;
    // Commits the message durably, then drops all but the room's newest `keep`.
    //
    // A store that can answer at once returns the outcome and never calls
    // `done`; such a store answers every append so, or none. Otherwise it
    // returns nothing and, once the message is committed (or has failed),
    // posts `done` to `executor` (several completions for one executor may
    // share a post), or calls it on a thread of its own when `executor` is
    // empty. Appends to one room take increasing
    // ids in the order of the calls, however their completions are ordered.
    // A pending completion counts as work of `executor`'s context, so that
    // context does not run out before it has run.
    virtual std::optional<AppendOutcome> append_message(std::string_view room_id,
                                                        std::shared_ptr<const NewMessage> message, std::size_t keep,
                                                        boost::asio::any_io_executor executor,
                                                        AppendCompletion done) = 0;
    // The same, waiting for the outcome; throws StoreError. Never call it on
    // an event loop: it blocks.
    AppendResult append_and_wait(std::string_view room_id, const NewMessage& message, std::size_t keep);
    // The room's newest `limit` messages, oldest first.
    virtual std::vector<StoredMessage> history(std::string_view room_id, std::size_t limit) = 0;
    // Marks the room as used at `now` (seconds), which postpones its purge.
    virtual void touch_room(std::string_view room_id, std::int64_t now) = 0;
    // Rooms last used before `cutoff` (seconds).
    virtual std::vector<std::string> rooms_idle_since(std::int64_t cutoff) = 0;
    // Removes the room and its history.
    virtual void delete_room(std::string_view room_id) = 0;
    // Removes the room unless it was used at or after `cutoff` or has
    // members meanwhile; true when it went. A store shared by several nodes
    // re-checks both in one step; one node's store has only its caller's
    // word that the room is memberless.
    virtual bool delete_room_if_idle(std::string_view room_id, std::int64_t cutoff) {
        (void)cutoff;
        delete_room(room_id);
        return true;
    }
    virtual std::size_t room_count() = 0;
    // The room count as last known, without waiting: for figures such as
    // metrics, which may lag a little behind.
    virtual std::size_t room_count_now() { return room_count(); }
    // Whether the calls above answer without waiting on another machine.
    // When they do not, an event loop never calls them itself: it hands the
    // work to run_off_loop and carries on.
    virtual bool answers_at_once() const { return true; }
    // Runs `work`, which may call the functions above, where no event loop
    // waits for it: here and now for a store that answers at once, else on
    // a thread of the store's own.
    // By value: the stores that answer later move it onto their own threads.
    virtual void run_off_loop(std::function<void()> work) { work(); }  // NOLINT(performance-unnecessary-value-param)
    // Makes everything written so far durable and compact; called at shutdown.
    virtual void flush() = 0;
};

}  // namespace kelvarin::relay
