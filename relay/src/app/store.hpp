#pragma once
// What the relay keeps beyond a connection: rooms (with their password hash)
// and each room's newest messages. Implementations are thread-safe and throw
// StoreError when they cannot do what was asked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

class Store {
public:
    virtual ~Store() = default;

    virtual std::optional<RoomRecord> find_room(std::string_view room_id) = 0;
    // Creates the room unless it exists; true when this call created it.
    virtual bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) = 0;
    // Commits the message durably, then drops all but the room's newest `keep`.
    virtual AppendResult append_message(std::string_view room_id, const NewMessage& message, std::size_t keep) = 0;
    // The same without waiting where the store can (one shared by several
    // nodes over the network): `done` gets the result, or nothing and the
    // error's text, on a thread of the store's. Appends of one caller thread
    // keep their order.
    using AppendDone = std::function<void(std::optional<AppendResult>, std::string_view error)>;
    virtual void append_message_async(std::string_view room_id, const NewMessage& message, std::size_t keep,
                                      AppendDone done) {
        std::optional<AppendResult> result;
        try {
            result = append_message(room_id, message, keep);
        } catch (const StoreError& e) {
            return done(std::nullopt, e.what());
        }
        done(result, {});
    }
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
    // Makes everything written so far durable and compact; called at shutdown.
    virtual void flush() = 0;
};

}  // namespace kelvarin::relay
