/*
 * Connects this node to the others through Redis, with commands on one event loop and
 * subscriptions on another. An event for a room is published as line-separated text, comes back as
 * a push to the nodes subscribed to that room, and goes from on_push through on_message to
 * pass_on, which hands it to the receiver or delivers it here. Rooms are counted by holders:
 * hold_room and release_room post to the subscriber loop, where a small state machine decides when
 * to subscribe and unsubscribe. Membership changes run as scripts on the command connection, while
 * tick keeps the lease alive. Callers that wait for commands must not be on the command loop,
 * since that loop produces the answers.
 */
#include "app/redis/cluster.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <sstream>
#include <boost/asio/post.hpp>

#include "app/redis/scripts.hpp"
#include "app/redis/store.hpp"
#include "log.hpp"
#include "sio/json_text.hpp"

namespace asio = boost::asio;

namespace kelvarin::relay::redis {
namespace {

// Bounds how long hold_room and stop() wait for an answer; on_subscribed allows twice this for the
// command connection to come back.
constexpr std::chrono::seconds kWaitForRedis{2};

// Gives 16 hex digits from 8 random bytes, high half first: 0xa7 becomes "a7". The id names this
// node's channel, lease and member records, so two nodes sharing one would mix these up. Throwing
// here makes the constructor fail.
std::string new_node_id() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the node id");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

// Splits off the text up to the next "\n"; the rest stays in `text`.
std::string_view take_field(std::string_view& text) {
    // With "a\nb" the field is "a" and "b" stays. Without a line break the whole text is the field
    // and nothing stays, so reading past the end yields empty fields instead of failing.
    const auto nl = text.find('\n');
    const std::string_view field = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return field;
}

// Text that doesn't start with a number, or whose number doesn't fit, gives 0, because from_chars
// then leaves the value as it was. Digits before other text still count: "12x" gives 12.
std::int64_t number(std::string_view text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Builds what on_message takes apart: "e", the user left out, the event's name, then the payload.
// The payload comes last and is read as all that remains, so it alone may contain line breaks.
std::string event_message(std::string_view except_user, std::string_view event, std::string_view payload) {
    std::string m = "e\n";
    m.append(except_user).append("\n").append(event).append("\n").append(payload);
    return m;
}

// The channel name for an empty room is the part that all room channels share; on_message cuts it
// off to get the room's name back.
const std::string kRoomChannelPrefix = room_channel("");

}  // namespace

// A caller of hold_room waiting for the subscription; settled on the
// subscriber loop.
struct Cluster::Wait {
    // The future can be read only once and only by the caller, so the outcome is also kept in
    // `result` for the late clean-up in hold_room. Settle just once: a second set_value throws.
    std::promise<bool> promise;
    std::optional<bool> result;
    void settle(bool ok) {
        result = ok;
        promise.set_value(ok);
    }
};

// The work guards keep both loops running while they have nothing to do; stop() lets go of them so
// that the threads can end.
Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      node_id_(new_node_id()),
      command_work_(command_loop_.get_executor()),
      subscriber_work_(subscriber_loop_.get_executor()),
      commands_(command_loop_, options_.endpoint, options_.password, "commands"),
      subscriber_(subscriber_loop_, options_.endpoint, options_.password, "subscriber"),
      ticker_(subscriber_loop_) {}

Cluster::~Cluster() { stop(); }

// The push handler and the scripts are in place before either connection starts. What is posted
// here stays queued until the threads start running the loops in the last two lines.
void Cluster::start() {
    subscriber_.set_push_handler([this](const Reply& push) { on_push(push); });
    preload_scripts(commands_);
    commands_.start([this] {
        // Gathering the members takes the relay's locks, and reading back
        // waits for commands: neither on this loop.
        asio::post(subscriber_loop_, [this] {
            resync();
            replay_pending();
        });
    });
    subscriber_.start([this] { on_subscriber_up(); }, [this] { on_subscriber_down(); });
    asio::post(subscriber_loop_, [this] { tick(); });
    command_thread_ = std::thread([this] { command_loop_.run(); });
    subscriber_thread_ = std::thread([this] { subscriber_loop_.run(); });
}

// Must not be called from either loop's thread, as it joins both. A second call, or one without
// start(), finds no joinable thread and returns, so the destructor can call it in any case.
void Cluster::stop() {
    if (!command_thread_.joinable()) return;
    // Give up the lease and take this node's remaining members out at once,
    // after every removal queued before.
    auto done = std::make_shared<std::promise<void>>();
    asio::post(command_loop_, [this, done] {
        // With the connection down there is nobody to ask, so the waiting thread is let go at
        // once. The promise is shared because an answer may still come after the wait below has
        // run out.
        if (!commands_.up()) {
            done->set_value();
            return;
        }
        // The lease goes first and the reaping script follows on the same connection, so the
        // script already sees this node without a lease.
        commands_.command({"DEL", node_channel(node_id_)});
        eval_async(commands_, scripts::reap_nodes, {}, {}, [done](const std::optional<Reply>&) { done->set_value(); });
    });
    done->get_future().wait_for(kWaitForRedis);
    asio::post(subscriber_loop_, [this] {
        ticker_.cancel();
        subscriber_.stop();
    });
    asio::post(command_loop_, [this] { commands_.stop(); });
    // Without the guards, run() returns once a loop has no work left. The subscriber thread is
    // joined first, since it may still be waiting for an answer that the command thread brings.
    command_work_.reset();
    subscriber_work_.reset();
    subscriber_thread_.join();
    command_thread_.join();
}

// Node id, display name and public key, one per line. enlist reads it back by cutting at the first
// two line breaks, so only the key, being last, could hold one itself.
std::string Cluster::member_value(const sio::MemberData& member) const {
    return node_id_ + "\n" + member.display_name + "\n" + member.public_key;
}

// Sent without waiting, and the answer isn't looked at. The counter grows per attempt, whether or
// not Redis gets the event.
void Cluster::publish(std::string channel, std::string message) {
    published_.fetch_add(1, std::memory_order_relaxed);
    commands_.command({"PUBLISH", std::move(channel), std::move(message)});
}

// --- rooms this node listens to (subscriber loop)

void Cluster::hold_room(const std::string& room) {
    // Shared between this caller and the posted work, as the caller may give up before the
    // subscriber loop settles it.
    auto wait = std::make_shared<Wait>();
    auto answer = wait->promise.get_future();
    asio::post(subscriber_loop_, [this, room, wait] {
        const std::string name = room_channel(room);
        Channel& channel = channels_[name];
        channel.room = room;
        // The caller counts as a holder before the answer is known, so another holder's release
        // can't end the subscription meanwhile. Each way of failing takes this count off again.
        ++channel.holders;
        if (channel.state == ChannelState::on) return wait->settle(true);
        if (!subscriber_.up()) {
            // The entry stays if others still hold the room: it keeps their count and the last
            // delivered id for the time the connection is back.
            if (--channel.holders == 0 && channel.state == ChannelState::off) channels_.erase(name);
            return wait->settle(false);
        }
        channel.waiters.push_back(wait);
        if (channel.state == ChannelState::off) {
            channel.state = ChannelState::subscribing;
            subscriber_.subscribe(name);
        }
        // While unsubscribing, the confirmation of that subscribes again.
    });
    if (answer.wait_for(kWaitForRedis) == std::future_status::ready) {
        if (answer.get()) return;
        throw sio::ClusterUnavailable("Redis is unreachable");
    }
    // Too late: withdraw, or give back what came after all.
    asio::post(subscriber_loop_, [this, room, wait] {
        // Runs on the subscriber loop, after whatever was settled before it. Still among the
        // waiters: the count is taken back, and on_subscribed unsubscribes if nobody is left.
        // Settled with true too late: the room was gained, so it is released. Settled with false:
        // the count is already gone.
        const auto it = channels_.find(room_channel(room));
        if (it == channels_.end()) return;
        auto& waiters = it->second.waiters;
        if (const auto w = std::find(waiters.begin(), waiters.end(), wait); w != waiters.end()) {
            waiters.erase(w);
            --it->second.holders;
        } else if (wait->result.value_or(false)) {
            release_room(room);
        }
    });
    throw sio::ClusterUnavailable("no answer from Redis in time");
}

// Returns before anything has happened; the work is done on the subscriber loop. Releasing a room
// that nobody holds does nothing.
void Cluster::release_room(const std::string& room) {
    asio::post(subscriber_loop_, [this, room] {
        const std::string name = room_channel(room);
        const auto it = channels_.find(name);
        if (it == channels_.end() || it->second.holders == 0) return;
        Channel& channel = it->second;
        if (--channel.holders > 0) return;
        // Only a confirmed subscription is ended here. In `subscribing` the confirmation finds no
        // holders and unsubscribes then; in `unsubscribing` it is already on its way.
        if (channel.state == ChannelState::on) {
            channel.state = ChannelState::unsubscribing;
            subscriber_.unsubscribe(name);
        } else if (channel.state == ChannelState::off) {
            channels_.erase(it);
        }
    });
}

// Subscriptions end with their connection, so all are asked for again, this node's own channel
// included. That one has no entry in channels_, so on_subscribed ignores its confirmation.
void Cluster::on_subscriber_up() {
    subscriber_.subscribe(node_channel(node_id_));
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->second.holders == 0) {
            it = channels_.erase(it);
            continue;
        }
        it->second.state = ChannelState::subscribing;
        subscriber_.subscribe(it->first);
        ++it;
    }
}

void Cluster::on_subscriber_down() {
    for (auto it = channels_.begin(); it != channels_.end();) {
        Channel& channel = it->second;
        // A waiter is counted as a holder, so failing it lowers the count. With 3 holders of which
        // 1 waits, 2 stay and the room is marked for replay; a sole waiter leaves 0 and the entry
        // is removed.
        for (const auto& wait : channel.waiters) {
            --channel.holders;
            wait->settle(false);
        }
        channel.waiters.clear();
        channel.state = ChannelState::off;
        // What was published meanwhile is lost to this node: read it back
        // from the history once subscribed again.
        channel.replay = channel.holders > 0;
        it = channel.holders > 0 ? std::next(it) : channels_.erase(it);
    }
}

// Redis sends pushes as arrays of kind, channel and a third element: the text for a message, the
// number of subscriptions for the other two kinds.
void Cluster::on_push(const Reply& push) {
    if (push.type != Reply::Type::array || push.elements.size() < 3) return;
    const std::string& kind = push.elements[0].text;
    const std::string& channel = push.elements[1].text;
    if (kind == "message")
        on_message(channel, push.elements[2].text);
    else if (kind == "subscribe")
        on_subscribed(channel);
    else if (kind == "unsubscribe")
        on_unsubscribed(channel);
}

void Cluster::on_subscribed(const std::string& name) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    // A confirmation that no longer fits the state, such as a second one, is ignored; otherwise it
    // could start another replay.
    if (channel.state != ChannelState::subscribing) return;
    channel.state = ChannelState::on;
    if (channel.replay) {
        // The two connections come back on their own; the read back waits a
        // little for the other (this room's live messages wait meanwhile,
        // so none passes the last one read back). Failing that, it is done
        // when the command connection is back.
        const auto until = std::chrono::steady_clock::now() + 2 * kWaitForRedis;
        // Sleeping here holds up the whole subscriber loop, not only this room, for 4 seconds at
        // most.
        while (!commands_.up() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        channel.replay = !replay(channel);
    }
    // The waiters are told only after the replay. All holders may have left while the confirmation
    // was on its way, so the count is looked at once more below.
    for (const auto& wait : channel.waiters) wait->settle(true);
    channel.waiters.clear();
    if (channel.holders == 0) {
        channel.state = ChannelState::unsubscribing;
        subscriber_.unsubscribe(name);
    }
}

void Cluster::on_unsubscribed(const std::string& name) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return;
    Channel& channel = it->second;
    if (channel.state != ChannelState::unsubscribing) return;
    channel.state = ChannelState::off;
    // Someone may have called hold_room after the unsubscribe went out. Their wait is still
    // queued, and the new subscription's confirmation settles it.
    if (channel.holders > 0) {
        channel.state = ChannelState::subscribing;
        subscriber_.subscribe(name);
    } else {
        channels_.erase(it);
    }
}

void Cluster::on_message(std::string_view channel, std::string_view body) {
    received_.fetch_add(1, std::memory_order_relaxed);
    const std::string_view kind = take_field(body);
    // This node's own channel carries only "d" events for one member: room, user, event name and
    // then the payload, as send_to_member writes them.
    if (channel == node_channel(node_id_)) {
        if (kind != "d") return;
        const std::string room(take_field(body));
        const std::string_view user = take_field(body);
        const std::string_view event = take_field(body);
        const auto encoded = sio::encode_event_json(event, body);
        if (receiver_)
            receiver_->member_event(room, user, encoded);
        else
            deliver_to_member_here(room, user, encoded);
        return;
    }
    if (!channel.starts_with(kRoomChannelPrefix)) return;
    const std::string room(channel.substr(kRoomChannelPrefix.size()));
    if (kind == "m") {
        // One event carries one or more of the room's messages, in id order.
        const auto it = channels_.find(std::string(channel));
        Channel* const served = it == channels_.end() ? nullptr : &it->second;
        // Each message takes three lines: id, count and tail. "7\n40\nA\n8\n41\nB" passes on
        // message 7 with tail A, then 8 with tail B. A tail must therefore stay on one line. Id
        // and count are read in statements of their own, because the order in which a call's
        // arguments are evaluated isn't fixed.
        while (!body.empty()) {
            const std::int64_t id = number(take_field(body));
            const auto count = static_cast<std::size_t>(number(take_field(body)));
            pass_on_message(served, room, id, count, take_field(body));
        }
    } else if (kind == "e") {
        const std::string_view except = take_field(body);
        const std::string_view event = take_field(body);
        pass_on(room, {event, body, except, 0});
    }
}

// The event is encoded once here, and that one encoding is handed on.
void Cluster::pass_on(const std::string& room, const sio::RoomEvent& event) {
    const auto encoded = sio::encode_event_json(event.name, event.payload);
    if (receiver_)
        receiver_->room_event(room, event, encoded);
    else
        deliver_here(room, encoded, event.except, event.message_id);
}

void Cluster::pass_on_message(Channel* channel, const std::string& room, std::int64_t id, std::size_t count,
                              std::string_view tail) {
    // A room's messages come in id order; one read back again is skipped.
    if (channel) {
        // After id 9, both 9 and 8 are dropped and 10 passes. Live messages and replay share this
        // check, so a message that comes both ways is delivered once. Without a channel entry
        // nothing is checked.
        if (id <= channel->last_delivered) return;
        channel->last_delivered = id;
    }
    const std::string payload = new_message_payload(id, count, tail);
    pass_on(room, {"new_message", payload, {}, id});
}

// Makes up for replays that failed in on_subscribed. Rooms not subscribed at the moment are left
// out: their own confirmation starts the replay.
void Cluster::replay_pending() {
    for (auto& [name, channel] : channels_)
        if (channel.replay && channel.state == ChannelState::on) channel.replay = !replay(channel);
}

// Both calls are made before the first delivery, so when Redis can't be reached nothing has been
// passed on and the same range can be asked for again. Waits for answers, so it must stay off the
// command loop.
bool Cluster::replay(Channel& channel) {
    const std::string& room = channel.room;
    const std::int64_t last = channel.last_delivered;
    try {
        const Reply entries =
            commands_.call({"XRANGE", history_key(room), last == 0 ? "-" : "(" + std::to_string(last) + "-0", "+"});
        const Reply length = commands_.call({"XLEN", history_key(room)});
        // The length is read once, so all messages of one replay carry the same count.
        const auto count = static_cast<std::size_t>(std::max<long long>(length.integer, 0));
        for (const auto& entry : entries.elements) {
            const auto m = message_of_entry(entry);
            if (!m) continue;
            const auto tail = message_tail(m->sender_id, m->display_name, m->encrypted_content, m->iv, m->timestamp);
            pass_on_message(&channel, room, m->id, count, tail);
            replayed_.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
    } catch (const Unavailable& e) {
        log_warning(std::string("redis: cannot read back a room's messages after a lost subscription: ") + e.what());
        return false;
    }
}

// --- membership and the lease

void Cluster::resync() {
    std::vector<std::string> args{node_id_, std::to_string(options_.lease.count())};
    for (const auto& [room, member] : all_members()) {
        args.push_back(room);
        args.push_back(member.user_id);
        args.push_back(member_value(member));
        std::string announcement;
        sio::json_text::ObjectWriter(announcement)
            .field("display_name", member.display_name)
            .field("public_key", member.public_key)
            .field("user_id", member.user_id)
            .close();
        args.push_back(std::move(announcement));
    }
    eval_async(commands_, scripts::resync_node, {}, std::move(args), [](std::optional<Reply> r) {
        if (r && r->is_error()) log_warning("redis: cannot record this node's members: " + r->text.substr(0, 120));
    });
}

// Runs on the subscriber loop, but the answers come on the command loop, the only place that
// touches leased_once_.
void Cluster::tick() {
    eval_async(commands_, scripts::renew_lease, {}, {node_id_, std::to_string(options_.lease.count())},
               [this](std::optional<Reply> r) {
                   if (!r || r->type != Reply::Type::array || r->elements.size() != 2) return;
                   const bool reaped = r->elements[0].integer == 1;
                   const bool lapsed = r->elements[1].integer == 1;
                   // The first answer only sets leased_once_: a node that has just started had no
                   // lease to lose. Later, either flag counts as a loss, but only a reaped node
                   // has its members recorded again.
                   if (leased_once_ && (reaped || lapsed)) {
                       leases_lost_.fetch_add(1, std::memory_order_relaxed);
                       log_warning("redis: this node's lease had run out; recording its members again");
                   }
                   // Posted to the other loop because gathering the members takes the relay's
                   // locks, which the command loop must never wait for.
                   if (leased_once_ && reaped) asio::post(subscriber_loop_, [this] { resync(); });
                   leased_once_ = true;
               });
    eval_async(commands_, scripts::reap_nodes, {}, {}, [this](std::optional<Reply> r) {
        if (r && r->type == Reply::Type::integer && r->integer > 0)
            nodes_reaped_.fetch_add(static_cast<std::uint64_t>(r->integer), std::memory_order_relaxed);
    });
    // With the default of 6000 ms a renewal goes out every 1500 ms, so a single late or lost one
    // doesn't end the lease. The timer doesn't wait for the answers; cancelling it in stop() ends
    // the cycle.
    ticker_.expires_after(options_.lease / 4);
    ticker_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) tick();
    });
}

// Waits for the script's answer, which lists the room's members. An empty payload means that
// nothing is announced, and the script then gets an empty message.
std::optional<std::vector<sio::MemberData>> Cluster::enlist(const std::string& room, const sio::MemberData& member,
                                                            const sio::RoomEvent& announcement) {
    const bool announce = !announcement.payload.empty();
    Reply r;
    try {
        r = eval(
            commands_, scripts::add_member, {members_key(room), node_members_key(node_id_)},
            {member.user_id, member_value(member), room + "\n" + member.user_id, room_channel(room),
             announce ? event_message(announcement.except, announcement.name, announcement.payload) : std::string()});
    } catch (const Unavailable& e) {
        throw sio::ClusterUnavailable(e.what());
    }
    if (r.is_error()) throw sio::ClusterUnavailable("redis: " + r.text.substr(0, 120));
    if (announce) published_.fetch_add(1, std::memory_order_relaxed);
    std::vector<sio::MemberData> members;
    members.reserve(r.elements.size() / 2);
    // The answer is flat, user id and value in turn: 6 elements make 3 members. An id without a
    // value at the end is left out.
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        std::string_view value = r.elements[i + 1].text;
        take_field(value);  // the node
        sio::MemberData m;
        m.user_id = r.elements[i].text;
        m.display_name = std::string(take_field(value));
        m.public_key = std::string(value);
        members.push_back(std::move(m));
    }
    return members;
}

// The removal and its notice go out in one script call, and the caller doesn't wait for it.
void Cluster::remove_member(const std::string& room, std::string_view user_id, const sio::RoomEvent& notice) {
    published_.fetch_add(1, std::memory_order_relaxed);
    const std::string user(user_id);
    eval_async(commands_, scripts::remove_member, {members_key(room), node_members_key(node_id_)},
               {user, room + "\n" + user, room_channel(room), event_message(notice.except, notice.name, notice.payload),
                node_id_});
}

void Cluster::delist(const std::string& room, std::string_view user_id, const sio::RoomEvent& notice) {
    remove_member(room, user_id, notice);
}

sio::EncodedEventPtr Cluster::leave(const std::string& room, std::string_view user_id, const sio::RoomEvent& notice) {
    // Redis is asked only if the user was really in the room here, so leaving twice sends no
    // second notice. The null result means that no encoded event is handed back.
    if (leave_here(room, user_id)) remove_member(room, user_id, notice);
    return nullptr;
}

sio::EncodedEventPtr Cluster::broadcast(const std::string& room, const sio::RoomEvent& event) {
    // A stored message went out with its append, numbered in the room's order.
    if (event.message_id == 0) publish(room_channel(room), event_message(event.except, event.name, event.payload));
    return nullptr;
}

bool Cluster::send_to_member(const std::string& room, std::string_view user_id, const sio::RoomEvent& event) {
    // A member on this node is served directly, without Redis.
    if (deliver_to_member_here(room, user_id, sio::encode_event_json(event.name, event.payload))) return true;
    // Another node's member, or nobody's: Redis knows which.
    std::string message = "d\n";
    message.append(room)
        .append("\n")
        .append(user_id)
        .append("\n")
        .append(event.name)
        .append("\n")
        .append(event.payload);
    published_.fetch_add(1, std::memory_order_relaxed);
    eval_async(commands_, scripts::send_to_member, {members_key(room)}, {std::string(user_id), std::move(message)});
    // True means only that the event was handed on. The script's answer isn't awaited, so a user
    // who is nowhere in the room also gives true.
    return true;
}

bool Cluster::exhausted(const std::string& address, std::size_t limit) {
    try {
        const Reply r = commands_.call({"GET", "kr:pwfail:" + address});
        // With a limit of 5, a stored "5" gives true and "4" false. An address without a counter
        // gets a null reply, not a string, and so isn't exhausted.
        return r.type == Reply::Type::string && number(r.text) >= static_cast<std::int64_t>(limit);
    } catch (const Unavailable& e) {
        throw sio::ClusterUnavailable(e.what());
    }
}

// Waits for Redis but doesn't throw when it is unreachable, unlike exhausted(): the failure is
// then logged and goes uncounted.
void Cluster::record(const std::string& address, std::chrono::seconds window) {
    // Counted before the refusal goes out, so a next try on another node
    // sees it.
    try {
        const Reply r =
            eval(commands_, scripts::record_failure, {"kr:pwfail:" + address}, {std::to_string(window.count())});
        if (r.is_error()) log_warning("redis: cannot count a password failure: " + r.text.substr(0, 120));
    } catch (const Unavailable& e) {
        log_warning(std::string("redis: cannot count a password failure: ") + e.what());
    }
}

std::string Cluster::metrics_text(std::uint64_t messages_published) const {
    std::ostringstream out;
    const auto metric = [&out](const char* name, const char* type, const char* help, auto value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << value << '\n';
    };
    // These are the command connection's figures; only the reconnects add the subscriber's. Times
    // are kept in microseconds and shown in seconds, so 2500 becomes 0.0025.
    const auto& c = commands_.stats();
    // Tells which node answered on a shared port.
    out << "# HELP kelvarin_relay_redis_node_info This node's id in the cluster.\n"
           "# TYPE kelvarin_relay_redis_node_info gauge\n"
           "kelvarin_relay_redis_node_info{node=\""
        << node_id_ << "\"} 1\n";
    metric("kelvarin_relay_redis_up", "gauge", "1 while both Redis connections are up.", up() ? 1 : 0);
    metric("kelvarin_relay_redis_commands_total", "counter", "Commands sent to Redis.", c.commands.load());
    metric("kelvarin_relay_redis_round_trip_seconds", "gauge", "Round trip of the latest Redis command.",
           static_cast<double>(c.last_round_trip_micros.load()) / 1e6);
    metric("kelvarin_relay_redis_round_trip_seconds_total", "counter", "Round trips of all Redis commands, added up.",
           static_cast<double>(c.round_trip_micros_total.load()) / 1e6);
    metric("kelvarin_relay_redis_reconnects_total", "counter", "Redis connections made again after a loss.",
           c.reconnects.load() + subscriber_.stats().reconnects.load());
    // The store's appends publish through their own script, past published_, so the caller passes
    // in their number to be added.
    metric("kelvarin_relay_redis_published_total", "counter", "Events published to other nodes.",
           published_.load() + messages_published);
    metric("kelvarin_relay_redis_received_total", "counter", "Published events received.", received_.load());
    metric("kelvarin_relay_redis_replayed_total", "counter",
           "Messages read back from histories after a lost subscription.", replayed_.load());
    metric("kelvarin_relay_redis_leases_lost_total", "counter", "Times this node's lease ran out.",
           leases_lost_.load());
    metric("kelvarin_relay_redis_nodes_reaped_total", "counter", "Dead nodes whose members this node removed.",
           nodes_reaped_.load());
    return out.str();
}

}  // namespace kelvarin::relay::redis
