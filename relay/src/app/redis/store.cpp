/*
 * Implements the relay's store on one shared Redis connection. Most calls send a command or
 * script, wait for the reply and turn both an error reply and a lost connection into StoreError,
 * the one failure callers have to catch. Because they block, they belong on the store's worker
 * threads, reached through run_off_loop. Appends, touch_room and room_count_now don't wait:
 * appends go to the batcher, and the other two handle their replies in callbacks. The free
 * functions at the top convert between stream entries, stored messages and the JSON clients
 * receive.
 */
#include "app/redis/store.hpp"

#include <algorithm>
#include <charconv>
#include <boost/asio/post.hpp>

#include "app/redis/scripts.hpp"
#include "log.hpp"
#include "sio/json_text.hpp"

namespace kelvarin::relay::redis {
namespace {

// Parsing stops at the first character that is not a digit, so the entry id "17-0" gives 17. Text
// that does not start with a number gives 0.
std::int64_t number(std::string_view text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

StoreError store_error(const Reply& reply) { return StoreError("redis: " + reply.text.substr(0, 120)); }

}  // namespace

std::string message_tail(std::string_view sender_id, std::string_view display_name, std::string_view content,
                         std::string_view iv, std::int64_t timestamp) {
    std::string out;
    out.reserve(96 + sender_id.size() + display_name.size() + content.size() + iv.size());
    sio::json_text::ObjectWriter(out)
        .field("display_name", display_name)
        .field("encrypted_content", content)
        .field("iv", iv)
        .field("sender_id", sender_id)
        .field("timestamp", timestamp)
        .close();
    // What remains starts at the first field and keeps the closing brace, so it is valid JSON only
    // behind a prefix such as the one new_message_payload writes.
    out.erase(0, 1);  // the opening brace comes with id and count
    return out;
}

// With id 7 and count 3 the text starts {"id":7,"message_count":3, and the tail supplies the other
// fields and the closing brace.
std::string new_message_payload(std::int64_t id, std::size_t count, std::string_view tail) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"message_count\":" + std::to_string(count) + ",";
    out += tail;
    return out;
}

std::optional<StoredMessage> message_of_entry(const Reply& entry) {
    if (entry.type != Reply::Type::array || entry.elements.size() != 2) return std::nullopt;
    const Reply& fields = entry.elements[1];
    if (fields.type != Reply::Type::array) return std::nullopt;
    StoredMessage m;
    m.id = number(entry.elements[0].text);  // "<id>-0"
    // Names and values alternate; the bound i + 1 leaves out a last name without a value. Unknown
    // names are skipped.
    for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        const std::string& name = fields.elements[i].text;
        const std::string& value = fields.elements[i + 1].text;
        if (name == "s")
            m.sender_id = value;
        else if (name == "n")
            m.display_name = value;
        else if (name == "c")
            m.encrypted_content = value;
        else if (name == "v")
            m.iv = value;
        else if (name == "t")
            m.timestamp = number(value);
    }
    return m;
}

Reply RedisStore::run(std::vector<std::string> args) {
    try {
        Reply r = redis_.call(std::move(args));
        if (r.is_error()) throw store_error(r);
        return r;
    } catch (const Unavailable& e) {
        throw StoreError(e.what());
    }
}

std::optional<RoomRecord> RedisStore::find_room(std::string_view room_id) {
    Reply r = run({"HGET", room_key(room_id), "pw"});
    // Nil means there is no such room. An empty string is a room without a password and must stay
    // distinct from it.
    if (r.type == Reply::Type::nil) return std::nullopt;
    return RoomRecord{std::move(r.text)};
}

bool RedisStore::create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) {
    try {
        const Reply r = eval(redis_, scripts::create_room, {room_key(room_id), kRoomsKey},
                             {room.password_hash, std::to_string(now), std::string(room_id)});
        if (r.is_error()) throw store_error(r);
        // False means no room was created; Relay::check_entry then has the join look the room up
        // again.
        return r.integer == 1;
    } catch (const Unavailable& e) {
        throw StoreError(e.what());
    }
}

std::optional<AppendOutcome> RedisStore::append_message(std::string_view room_id,
                                                        std::shared_ptr<const NewMessage> message, std::size_t keep,
                                                        boost::asio::any_io_executor executor, AppendCompletion done) {
    appends_->append(room_id, std::move(message), keep, std::move(executor), std::move(done));
    // Empty tells the caller that the outcome will come through `done`, on `executor`.
    return std::nullopt;
}

void RedisStore::flush() {
    // Joined first, so that whatever the queued work still does is finished before the wait for
    // the appends starts.
    workers_.join();
    if (!appends_->drain(std::chrono::seconds(2))) log_warning("redis: appends still unanswered at the end");
}

std::vector<StoredMessage> RedisStore::history(std::string_view room_id, std::size_t limit) {
    // Reading from the newest end makes COUNT keep the latest messages; the loop below turns them
    // back to oldest first, so back() is the highest id.
    const Reply r = run({"XREVRANGE", history_key(room_id), "+", "-", "COUNT", std::to_string(limit)});
    std::vector<StoredMessage> out;
    out.reserve(r.elements.size());
    for (auto it = r.elements.rbegin(); it != r.elements.rend(); ++it)
        if (auto m = message_of_entry(*it)) out.push_back(std::move(*m));
    return out;
}

// The pool's own destructor would stop it and drop queued work; joining first lets that work
// finish while the other members still exist.
RedisStore::~RedisStore() { workers_.join(); }

void RedisStore::run_off_loop(std::function<void()> work) { boost::asio::post(workers_, std::move(work)); }

void RedisStore::touch_room(std::string_view room_id, std::int64_t now) {
    // XX updates only a room already in the set, so a late mark cannot bring a purged room back
    // into it.
    redis_.command({"ZADD", kRoomsKey, "XX", std::to_string(now), std::string(room_id)}, [](std::optional<Reply> r) {
        if (r && r->is_error()) log_warning("redis: cannot mark a room as used: " + r->text.substr(0, 120));
    });
}

std::vector<std::string> RedisStore::rooms_idle_since(std::int64_t cutoff) {
    // The "(" excludes the cutoff itself: with cutoff 1000, a room last used at 999 is listed and
    // one used at 1000 is not.
    const Reply r = run({"ZRANGEBYSCORE", kRoomsKey, "-inf", "(" + std::to_string(cutoff)});
    std::vector<std::string> out;
    for (const auto& e : r.elements) out.push_back(e.text);
    return out;
}

void RedisStore::delete_room(std::string_view room_id) {
    run({"DEL", room_key(room_id), history_key(room_id)});
    run({"ZREM", kRoomsKey, std::string(room_id)});
}

bool RedisStore::delete_room_if_idle(std::string_view room_id, std::int64_t cutoff) {
    try {
        // The cutoff goes along again because the room may have been used or joined since
        // rooms_idle_since listed it.
        const Reply r = eval(redis_, scripts::purge_room,
                             {kRoomsKey, room_key(room_id), history_key(room_id), members_key(room_id)},
                             {std::string(room_id), std::to_string(cutoff)});
        if (r.is_error()) throw store_error(r);
        return r.integer == 1;
    } catch (const Unavailable& e) {
        throw StoreError(e.what());
    }
}

std::size_t RedisStore::room_count() {
    const auto count = static_cast<std::size_t>(run({"ZCARD", kRoomsKey}).integer);
    known_room_count_.store(count, std::memory_order_relaxed);
    return count;
}

std::size_t RedisStore::room_count_now() {
    redis_.command({"ZCARD", kRoomsKey}, [this](std::optional<Reply> r) {
        // A lost connection or an error reply leaves the last known count in place.
        if (r && r->type == Reply::Type::integer)
            known_room_count_.store(static_cast<std::size_t>(r->integer), std::memory_order_relaxed);
    });
    // Usually the count from an earlier call, as the answer to this one may still be on its way; 0
    // until a first answer has come.
    return known_room_count_.load(std::memory_order_relaxed);
}

}  // namespace kelvarin::relay::redis
