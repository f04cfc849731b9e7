#include "relay.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

#include "codec/base64.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "sio/json_text.hpp"

namespace kelvarin::relay {
namespace {

using sio::Json;

// Joins retry when a room changes under them (created, purged or re-created
// by someone else between the check and the admission).
constexpr int kJoinAttempts = 4;

// A joiner's claim on a room's events from other nodes, given back unless the
// join succeeds (a member gives it back on leaving).
class RoomHold {
public:
    RoomHold(sio::Adapter& adapter, std::string room) : adapter_(adapter), room_(std::move(room)) {
        adapter_.hold_room(room_);
    }
    RoomHold(const RoomHold&) = delete;
    RoomHold& operator=(const RoomHold&) = delete;
    ~RoomHold() {
        if (!kept_) adapter_.release_room(room_);
    }
    void keep() { kept_ = true; }

private:
    sio::Adapter& adapter_;
    std::string room_;
    bool kept_ = false;
};

sio::EncodedEventPtr encode(std::string_view event, Json payload) {
    return sio::encode_event(event, Json::array({std::move(payload)}));
}

Json message_json(const StoredMessage& m) {
    return Json{{"sender_id", m.sender_id},
                {"display_name", m.display_name},
                {"encrypted_content", m.encrypted_content},
                {"iv", m.iv},
                {"timestamp", m.timestamp},
                {"id", m.id}};
}

template <class T>
const T* accepted(const Checked<T>& checked) {
    return std::get_if<T>(&checked);
}

// A user_joined or user_left names its subject as the member it skips.
bool names_subject(std::string_view event) { return event == "user_joined" || event == "user_left"; }

constexpr std::array<const char*, static_cast<std::size_t>(RefusalReason::count_)> kReasonNames = {
    "invalid",       "not_member",  "wrong_password", "rate_limited",
    "unknown_event", "store_error", "internal",       "room_limit"};

}  // namespace

Relay::Client::Client(sio::ConnectionPtr c, boost::asio::any_io_executor l, Clock::time_point now, double rate,
                      double burst)
    : connection(std::move(c)),
      user_id(new_user_id()),
      display_name(new_display_name()),
      events(rate, burst, now),
      loop_(std::move(l)) {}

boost::asio::any_io_executor Relay::Client::loop() const {
    std::lock_guard lock(loop_mutex_);
    return loop_;
}

void Relay::Client::events_arrive_on(const boost::asio::any_io_executor& here) {
    std::lock_guard lock(loop_mutex_);
    if (here && here != loop_) loop_ = here;
}

Relay::Relay(Store& store, sio::Adapter& adapter, RelayOptions options)
    : store_(store),
      adapter_(adapter),
      options_(std::move(options)),
      password_failures_(options_.password_failures, options_.password_window),
      room_creations_(options_.room_creations, options_.room_creation_window) {
    adapter_.set_receiver(*this);
}

Relay::~Relay() = default;

std::shared_ptr<Relay::Client> Relay::find_client(const sio::Connection* connection) {
    std::shared_lock lock(mutex_);
    const auto it = clients_.find(connection);
    return it == clients_.end() ? nullptr : it->second;
}

void Relay::deliver(const sio::ConnectionPtr& to, const sio::EncodedEventPtr& event) {
    to->emit(event);
    events_delivered_.fetch_add(1, std::memory_order_relaxed);
}

void Relay::deliver_to_room_locked(Room& room, const sio::RoomEvent& event) {
    // An adapter that spans nodes brings it back through room_event, in the
    // order every node sees; the joiners get it there.
    const sio::EncodedEventPtr here = adapter_.broadcast(room.id, event);
    if (here && !room.joining.empty()) queue_for_joiners(room, event, here);
}

void Relay::on_connect(const sio::ConnectionPtr& connection) {
    if (draining_) {
        connection->disconnect();
        return;
    }
    if (log_enabled(LogLevel::debug)) log_debug("client connected from " + connection->remote_address());
    auto client = std::make_shared<Client>(connection, options_.current_loop(), options_.steady_now(),
                                           options_.event_rate, options_.event_burst);
    {
        std::lock_guard lock(mutex_);
        clients_[connection.get()] = client;
    }
    connections_total_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard client_lock(client->mutex);
    deliver(connection, encode("user_connected", Json{{"user_id", client->user_id}}));
}

void Relay::on_disconnect(const sio::ConnectionPtr& connection, std::string_view reason) {
    const auto client = find_client(connection.get());
    if (!client) return;
    if (log_enabled(LogLevel::debug))
        log_debug("client from " + connection->remote_address() + " disconnected: " + std::string(reason));
    std::lock_guard client_lock(client->mutex);
    client->gone = true;
    client->deferred.clear();
    std::lock_guard lock(mutex_);
    if (client->room) leave_room_locked(*client);
    clients_.erase(connection.get());
}

void Relay::on_event(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args) {
    const auto client = find_client(connection.get());
    if (!client) return;
    std::lock_guard client_lock(client->mutex);
    events_received_.fetch_add(1, std::memory_order_relaxed);
    client->events_arrive_on(options_.current_loop());

    const auto now = options_.steady_now();
    if (!client->events.take(now)) {
        count_refusal(RefusalReason::rate_limited);
        // One notice a second is enough; the rest are dropped quietly.
        if (now - client->last_rate_notice >= std::chrono::seconds(1)) {
            client->last_rate_notice = now;
            deliver(connection, encode("error", Json{{"error", "Too many events; slow down"}}));
            if (const auto times = rate_limit_notices_.occurred())
                log_info("event rate limit reached by a client from " + connection->remote_address() + " (" +
                         std::to_string(*times) + (*times == 1 ? " client" : " clients") + " since the last notice)");
        }
        return;
    }

    // Behind a message still being stored, only further messages (which the
    // room keeps in order itself) go ahead; anything else waits its turn.
    if (client->joining || (client->appending > 0 && event != "send_message") || !client->deferred.empty()) {
        if (client->deferred.size() >= options_.max_deferred_events) {
            count_refusal(RefusalReason::rate_limited);
            deliver(connection, encode("error", Json{{"error", "Too many events; slow down"}}));
            return;
        }
        client->deferred.push_back(Deferred{std::string(event), std::move(args)});
        return;
    }
    handle(*client, event, args);
}

void Relay::resume_deferred(Client& client) {
    while (!client.gone && !client.joining && !client.deferred.empty()) {
        if (client.appending > 0 && client.deferred.front().event != "send_message") return;
        const Deferred next = std::move(client.deferred.front());
        client.deferred.pop_front();
        handle(client, next.event, next.args);
    }
}

void Relay::handle(Client& client, std::string_view event, const sio::Json& args) {
    try {
        dispatch(client, event, args);
    } catch (const std::exception& e) {
        // A fault of the relay's own; the client learns only that it failed.
        log_line(std::string("error while handling an event: ") + e.what());
        // A join is still answered with exactly one room_joined.
        if (event == "join_room")
            refuse_join(client, "The relay could not handle this join; try again", RefusalReason::internal);
        else
            send_error(client, "The relay could not handle this event", RefusalReason::internal);
    }
}

void Relay::dispatch(Client& client, std::string_view event, const sio::Json& args) {
    if (event == "join_room") {
        auto checked = check_join_room(args);
        if (auto* request = std::get_if<JoinRoom>(&checked))
            join_room(client, std::move(*request));
        else
            refuse_join(client, std::get<Refusal>(checked).error, RefusalReason::invalid);
    } else if (event == "request_session_key") {
        const auto checked = check_request_session_key(args);
        if (const auto* request = accepted(checked))
            request_session_key(client, *request);
        else
            send_error(client, std::get<Refusal>(checked).error, RefusalReason::invalid);
    } else if (event == "share_session_key") {
        const auto checked = check_share_session_key(args);
        if (const auto* request = accepted(checked))
            share_session_key(client, *request);
        else
            send_error(client, std::get<Refusal>(checked).error, RefusalReason::invalid);
    } else if (event == "send_message") {
        auto checked = check_send_message(args);
        if (auto* request = std::get_if<SendMessage>(&checked))
            send_message(client, std::move(*request));
        else
            send_error(client, std::get<Refusal>(checked).error, RefusalReason::invalid);
    } else if (event == "ping" || event == "pong") {
        // The client's keep-alive and its answer to ours; the transport's own
        // heartbeat already keeps the connection alive, so nothing to do.
    } else {
        send_error(client, "Unknown event", RefusalReason::unknown_event);
    }
}

void Relay::refuse_join(Client& client, std::string_view error, RefusalReason reason) {
    count_refusal(reason);
    deliver(client.connection, encode("room_joined", Json{{"error", error}}));
}

void Relay::send_error(Client& client, std::string_view error, RefusalReason reason) {
    count_refusal(reason);
    deliver(client.connection, encode("error", Json{{"error", error}}));
}

std::string_view Relay::room_creation_refusal(const std::string& address) {
    if (options_.room_creations != 0 && room_creations_.blocked(address, options_.steady_now())) {
        rooms_refused_per_address_.fetch_add(1, std::memory_order_relaxed);
        if (const auto times = room_limit_notices_.occurred())
            log_info("room creation limit reached for " + address + " (" + std::to_string(*times) +
                     " refusals since the last notice)");
        return "Too many new rooms from your address; join an existing room or try again later";
    }
    if (options_.max_rooms != 0 && store_.room_count() >= options_.max_rooms) {
        rooms_refused_total_.fetch_add(1, std::memory_order_relaxed);
        if (const auto times = room_limit_notices_.occurred())
            log_warning("the store holds --max-rooms " + std::to_string(options_.max_rooms) +
                        " rooms: refusing new ones (" + std::to_string(*times) + " refusals since the last notice)");
        return "The relay cannot hold more rooms now; join an existing room or try again later";
    }
    return {};
}

// Joins go through the store's run_off_loop: for a store that answers at
// once the whole join runs here and now; otherwise its waiting part runs on
// the store's thread and its answer comes back on the client's loop.
struct Relay::JoinPlan {
    std::shared_ptr<Client> client;
    JoinRoom request;
    std::string address;
    bool rejoin = false;
    std::unique_ptr<RoomHold> hold;
    std::shared_ptr<Room> room;  // set while the client is its joiner
    bool created = false;
    std::vector<StoredMessage> history;
    // The room's members on every node, when the adapter spans nodes.
    std::optional<std::vector<sio::MemberData>> everyone;
    bool enlisted = false;        // the adapter may have recorded the member on every node
    bool room_was_empty = false;  // no member of this node when it became a joiner
    // A refusal instead of an admission.
    std::string refusal;
    RefusalReason reason = RefusalReason::internal;

    void refuse(std::string_view error, RefusalReason why) {
        refusal = error;
        reason = why;
    }
    sio::MemberData member() const { return {client->user_id, client->display_name, request.public_key}; }
};

namespace {
constexpr std::string_view kCannotOpen = "The relay could not open this room; try again later";
constexpr std::string_view kCannotHandle = "The relay could not handle this join; try again";
}  // namespace

void Relay::join_room(Client& client, JoinRoom request) {
    auto plan = std::make_shared<JoinPlan>();
    plan->client = client.shared_from_this();
    // Joining the room one is in again just answers with its state.
    plan->rejoin = client.room && client.room->id == request.room_id;
    plan->address = client.connection->remote_address();
    plan->request = std::move(request);
    if (plan->rejoin) hold_for_rejoin(*plan);
    client.joining = true;
    const bool at_once = store_.answers_at_once();
    store_.run_off_loop([this, plan, at_once] {
        plan->rejoin ? prepare_rejoin(*plan) : prepare_join(*plan);
        Client& joiner = *plan->client;
        if (at_once) return complete_join(*plan, true);  // the caller holds the client's lock
        const auto answer = [this, plan] {
            std::lock_guard client_lock(plan->client->mutex);
            complete_join(*plan, false);
        };
        if (const auto loop = joiner.loop())
            boost::asio::post(loop, answer);
        else
            answer();
    });
}

void Relay::hold_for_rejoin(JoinPlan& plan) {
    Client& client = *plan.client;
    plan.room = client.room;
    Room& room = *plan.room;
    std::lock_guard room_lock(room.mutex);
    room.joining.insert_or_assign(client.user_id, Joiner{plan.client, {}, false, true});
    // Its stored messages wait with the joiner from now on; whether each
    // is in the history read again is known only once it is read.
    adapter_.mark(room.id, client.user_id, std::numeric_limits<std::int64_t>::max());
}

void Relay::abandon_rejoin(JoinPlan& plan) {
    Client& client = *plan.client;
    const std::shared_ptr<Room> room = std::move(plan.room);
    if (!room) return;
    if (client.room != room) {
        // It has left meanwhile; the room may be unused now.
        {
            std::lock_guard room_lock(room->mutex);
            room->joining.erase(client.user_id);
        }
        release_if_unused(room);
        return;
    }
    std::lock_guard room_lock(room->mutex);
    auto joiner = room->joining.extract(client.user_id);
    adapter_.mark(room->id, client.user_id, client.history_upto);
    if (joiner.empty()) return;
    for (const Queued& q : joiner.mapped().queued)
        if (q.message_id > client.history_upto) deliver(client.connection, q.event);
}

void Relay::prepare_rejoin(JoinPlan& plan) {
    try {
        plan.history = store_.history(plan.request.room_id, options_.history_limit);
        // The key may be new; the others knew of the member already.
        plan.everyone = adapter_.enlist(plan.request.room_id, plan.member(), {});
    } catch (const StoreError& e) {
        log_line(std::string("store error while reading a room: ") + e.what());
        plan.refuse(kCannotOpen, RefusalReason::store_error);
    } catch (const sio::ClusterUnavailable& e) {
        log_line(std::string("cluster unreachable while joining a room again: ") + e.what());
        plan.refuse(kCannotOpen, RefusalReason::store_error);
    } catch (const std::exception& e) {
        log_line(std::string("error while handling an event: ") + e.what());
        plan.refuse(kCannotHandle, RefusalReason::internal);
    }
}

void Relay::prepare_join(JoinPlan& plan) {
    const Client& client = *plan.client;
    const std::string& room_id = plan.request.room_id;
    try {
        // This node hears the room from before its history is read, so no
        // message falls between the two.
        plan.hold = std::make_unique<RoomHold>(adapter_, room_id);
        for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
            RoomRecord record;
            const Entry entry = check_entry(plan, record);
            if (entry == Entry::refused) return;
            if (entry == Entry::changed || !register_joiner(plan, record)) continue;
            // Where the adapter spans nodes: recorded where every node reads,
            // and announced to the room's members on every node, in one step.
            const std::string announced = Json{
                {"user_id", client.user_id},
                {"public_key", plan.request.public_key},
                {"display_name",
                 client.display_name}}.dump();
            plan.enlisted = true;
            plan.everyone = adapter_.enlist(room_id, plan.member(), {"user_joined", announced, client.user_id});
            plan.enlisted = plan.everyone.has_value();
            // A room new to this node may have been purged, or made anew,
            // since it was checked; a member (here or on another node) now
            // keeps it from the purge.
            if (plan.room_was_empty || plan.enlisted) {
                const auto current = store_.find_room(room_id);
                if (!current || current->password_hash != record.password_hash) {
                    unregister_joiner(plan);
                    continue;
                }
            }
            plan.history = store_.history(room_id, options_.history_limit);
            touch_room(room_id);
            return;
        }
        plan.refuse("The room changed while joining; try again", RefusalReason::store_error);
    } catch (const StoreError& e) {
        log_line(std::string("store error while joining a room: ") + e.what());
        plan.refuse(kCannotOpen, RefusalReason::store_error);
    } catch (const sio::ClusterUnavailable& e) {
        log_line(std::string("cluster unreachable while joining a room: ") + e.what());
        plan.refuse(kCannotOpen, RefusalReason::store_error);
    } catch (const std::runtime_error& e) {
        log_line(std::string("error while joining a room: ") + e.what());
        plan.refuse(kCannotOpen, RefusalReason::store_error);
    } catch (const std::exception& e) {
        // A fault of the relay's own; the client learns only that it failed.
        log_line(std::string("error while handling an event: ") + e.what());
        plan.refuse(kCannotHandle, RefusalReason::internal);
    }
    unregister_joiner(plan);
}

Relay::Entry Relay::check_entry(JoinPlan& plan, RoomRecord& record) {
    const JoinRoom& request = plan.request;
    if (auto found = store_.find_room(request.room_id)) {
        record = std::move(*found);
        return check_password(plan, record) ? Entry::admitted : Entry::refused;
    }
    if (const auto refusal = room_creation_refusal(plan.address); !refusal.empty()) {
        plan.refuse(refusal, RefusalReason::room_limit);
        return Entry::refused;
    }
    // Hashing is slow on purpose: under no lock.
    record.password_hash = request.password.empty() ? std::string() : hash_password(request.password, options_.scrypt);
    if (!store_.create_room(request.room_id, record, options_.unix_now())) return Entry::changed;
    if (options_.room_creations != 0) room_creations_.record_failure(plan.address, options_.steady_now());
    plan.created = true;
    return Entry::admitted;
}

bool Relay::check_password(JoinPlan& plan, const RoomRecord& record) {
    if (record.password_hash.empty()) return true;
    const std::string& password = plan.request.password;
    // No password at all is the client's automatic re-join after a
    // reconnect, not a guess: refuse it without hashing or counting.
    if (password.empty()) {
        plan.refuse("This room needs a password", RefusalReason::wrong_password);
        return false;
    }
    if (password_failures_exhausted(plan.address)) {
        plan.refuse("Too many wrong passwords; try again in a minute", RefusalReason::wrong_password);
        return false;
    }
    if (!verify_password(password, record.password_hash)) {
        record_password_failure(plan.address);
        plan.refuse("Wrong password for this room", RefusalReason::wrong_password);
        return false;
    }
    return true;
}

bool Relay::register_joiner(JoinPlan& plan, const RoomRecord& record) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Room>& slot = rooms_[plan.request.room_id];
    if (!slot) slot = std::make_shared<Room>(plan.request.room_id, record.password_hash);
    if (slot->password_hash != record.password_hash) return false;
    std::lock_guard room_lock(slot->mutex);
    slot->joining.insert_or_assign(plan.client->user_id, Joiner{plan.client, {}, false, false});
    plan.room_was_empty = slot->members == 0;
    plan.room = slot;
    return true;
}

void Relay::unregister_joiner(JoinPlan& plan) {
    if (plan.rejoin) return abandon_rejoin(plan);
    if (plan.enlisted) {
        // It may have been recorded all the same.
        plan.enlisted = false;
        const std::string notice = Json{{"user_id", plan.client->user_id}}.dump();
        adapter_.delist(plan.request.room_id, plan.client->user_id, {"user_left", notice, plan.client->user_id});
    }
    const std::shared_ptr<Room> room = std::move(plan.room);
    if (!room) return;
    {
        std::lock_guard room_lock(room->mutex);
        room->joining.erase(plan.client->user_id);
    }
    release_if_unused(room);
}

void Relay::queue_for_joiners(Room& room, const sio::RoomEvent& event, const sio::EncodedEventPtr& encoded) {
    // Bounds what one slow join can hold; a join that overflows is refused.
    constexpr std::size_t kMaxQueued = 1024;
    const bool membership = names_subject(event.name) && !event.except.empty();
    for (auto& [user_id, joiner] : room.joining) {
        if (user_id == event.except) {
            if (event.name == "user_joined") joiner.announced = true;
            continue;
        }
        if (joiner.overflowed) continue;
        if (joiner.member && event.message_id == 0) continue;
        if (joiner.queued.size() >= kMaxQueued) {
            joiner.overflowed = true;
            continue;
        }
        Queued q{event.message_id, encoded, Queued::Change::none, {}};
        if (membership) {
            q.change = event.name == "user_joined" ? Queued::Change::joined : Queued::Change::left;
            q.subject = event.except;
        }
        joiner.queued.push_back(std::move(q));
    }
}

Relay::View Relay::deliver_queued(Client& client, std::vector<Queued>& queued, std::int64_t history_upto,
                                  const Json& users) {
    // The room as the joiner's room_joined showed it: a held announcement of
    // what that list shows already would tell it twice.
    View in_view;
    for (const auto& user : users) in_view.insert(user.value("user_id", ""));
    for (const Queued& q : queued) {
        if (q.message_id != 0 && q.message_id <= history_upto) continue;
        if (q.change == Queued::Change::joined && !in_view.insert(q.subject).second) continue;
        if (q.change == Queued::Change::left && in_view.erase(q.subject) == 0) continue;
        deliver(client.connection, q.event);
    }
    return in_view;
}

bool Relay::deliver_past_views_locked(Room& room, const sio::RoomEvent& event, const sio::EncodedEventPtr& encoded) {
    const std::string_view subject = event.except;
    boost::container::small_vector<std::string, 4> skipped;
    for (auto it = room.views.begin(); it != room.views.end();) {
        auto& [member, view] = *it;
        // Its own announcement (or leaving): nothing older is still on its way.
        if (member == subject) {
            it = room.views.erase(it);
            continue;
        }
        bool known = false;
        if (event.name == "user_joined") {
            known = !view.emplace(subject).second;
        } else if (const auto found = view.find(subject); found != view.end()) {
            view.erase(found);
        } else {
            known = true;  // gone already in what it was shown
        }
        if (known) skipped.push_back(member);
        ++it;
    }
    if (skipped.empty()) return false;
    for (const sio::MemberData& member : adapter_.local_members(room.id)) {
        if (member.user_id == subject) continue;
        if (std::find(skipped.begin(), skipped.end(), member.user_id) != skipped.end()) continue;
        adapter_.deliver_to_member_here(room.id, member.user_id, encoded);
    }
    return true;
}

void Relay::complete_join(JoinPlan& plan, bool at_once) {
    Client& client = *plan.client;
    client.joining = false;
    try {
        if (client.gone) {
            unregister_joiner(plan);
            return;
        }
        if (!plan.refusal.empty()) {
            if (plan.rejoin) abandon_rejoin(plan);
            refuse_join(client, plan.refusal, plan.reason);
        } else if (plan.rejoin) {
            answer_rejoin(plan);
        } else {
            admit(plan);
        }
    } catch (const std::exception& e) {
        log_line(std::string("error while handling an event: ") + e.what());
        unregister_joiner(plan);
        refuse_join(client, kCannotHandle, RefusalReason::internal);
    }
    // Inline, the caller goes on with the deferred events itself.
    if (!at_once) resume_deferred(client);
}

void Relay::answer_rejoin(JoinPlan& plan) {
    Client& client = *plan.client;
    const std::shared_ptr<Room> room = std::move(plan.room);
    std::lock_guard room_lock(room->mutex);
    auto joiner = room->joining.extract(client.user_id);
    client.history_upto = plan.history.empty() ? 0 : plan.history.back().id;
    adapter_.join(room->id, client.connection, plan.member(), client.history_upto);
    Json state = room_state_locked(*room, client, false, plan.history, plan.everyone);
    deliver(client.connection, encode("room_joined", state));
    if (!joiner.empty()) deliver_queued(client, joiner.mapped().queued, client.history_upto, state["users"]);
    events_relayed_.fetch_add(1, std::memory_order_relaxed);
}

void Relay::admit(JoinPlan& plan) {
    Client& client = *plan.client;
    const std::shared_ptr<Room> room = plan.room;
    {
        std::lock_guard room_lock(room->mutex);
        const auto it = room->joining.find(client.user_id);
        if (it == room->joining.end() || it->second.overflowed)
            throw std::runtime_error("too much happened in a room while joining it");
    }
    std::unique_lock lock(mutex_);
    // Nothing below fails short of memory, so a refused join never leaves
    // the joiner outside both rooms.
    if (client.room) leave_room_locked(client);
    std::lock_guard room_lock(room->mutex);
    auto joiner = room->joining.extract(client.user_id);
    client.history_upto = plan.history.empty() ? 0 : plan.history.back().id;
    adapter_.join(room->id, client.connection, plan.member(), client.history_upto);
    ++room->members;
    client.room = room;
    plan.room.reset();
    plan.enlisted = false;
    if (plan.hold) plan.hold->keep();
    lock.unlock();
    Json state = room_state_locked(*room, client, plan.created, plan.history, plan.everyone);
    if (plan.created) rooms_created_.fetch_add(1, std::memory_order_relaxed);
    // The answer goes out before anything else this room sends the joiner,
    // so its history and later messages arrive in order.
    deliver(client.connection, encode("room_joined", state));
    View view = deliver_queued(client, joiner.mapped().queued, client.history_upto, state["users"]);
    if (plan.everyone && !joiner.mapped().announced) room->views.insert_or_assign(client.user_id, std::move(view));
    if (!plan.everyone) {
        // No other node announced it: this node's members hear of it now.
        const std::string announced = Json{
            {"user_id", client.user_id},
            {"public_key", plan.request.public_key},
            {"display_name",
             client.display_name}}.dump();
        deliver_to_room_locked(*room, {"user_joined", announced, client.user_id});
    }
    events_relayed_.fetch_add(1, std::memory_order_relaxed);
}

Json Relay::room_state_locked(const Room& room, const Client& client, bool is_first_user,
                              const std::vector<StoredMessage>& history,
                              const std::optional<std::vector<sio::MemberData>>& everyone) {
    Json user_keys = Json::object();
    Json users = Json::array();
    const auto list = [&](const sio::MemberData& member) {
        if (user_keys.contains(member.user_id)) return;
        user_keys[member.user_id] = member.public_key;
        users.push_back(Json{{"user_id", member.user_id}, {"display_name", member.display_name}});
    };
    // This node's members first: their keys are the newest.
    for (const auto& member : adapter_.local_members(room.id)) list(member);
    if (everyone)
        for (const auto& member : *everyone) list(member);
    Json messages = Json::array();
    for (const auto& m : history) messages.push_back(message_json(m));
    const std::size_t count = messages.size();
    return Json{{"room_id", room.id},
                {"user_id", client.user_id},
                {"display_name", client.display_name},
                {"user_keys", std::move(user_keys)},
                {"users", std::move(users)},
                {"message_count", count},
                {"messages", std::move(messages)},
                {"is_first_user", is_first_user}};
}

void Relay::leave_room_locked(Client& client) {
    const std::shared_ptr<Room> room = std::move(client.room);
    bool empty = false;
    {
        std::lock_guard room_lock(room->mutex);
        --room->members;
        room->views.erase(client.user_id);
        const std::string notice = Json{{"user_id", client.user_id}}.dump();
        const sio::RoomEvent left{"user_left", notice, client.user_id};
        if (const auto here = adapter_.leave(room->id, client.user_id, left); here && !room->joining.empty())
            queue_for_joiners(*room, left, here);
        adapter_.release_room(room->id);
        empty = room->members == 0 && room->joining.empty();
        // The last completion (or the joiner) forgets it instead.
        if (empty && room->appending > 0) return;
    }
    if (!empty) return;
    if (const auto it = rooms_.find(room->id); it != rooms_.end() && it->second == room) rooms_.erase(it);
    // The idle time before a purge counts from the last member's leaving.
    touch_room(room->id);
}

void Relay::touch_room(const std::string& room_id) {
    try {
        store_.touch_room(room_id, options_.unix_now());
    } catch (const StoreError& e) {
        // Only the purge comes earlier than it should; nothing is lost. At
        // debug: a full disk fails it at every join and leave, and the
        // store says once that it cannot write.
        log_debug(std::string("store error while marking a room as used: ") + e.what());
    }
}

void Relay::request_session_key(Client& client, const RequestSessionKey& request) {
    // Only a member may ask its own room; a stale request for a room left
    // moments ago is dropped without fuss.
    if (!client.room || client.room->id != request.room_id) {
        count_refusal(RefusalReason::not_member);
        return;
    }
    Room& room = *client.room;
    std::lock_guard room_lock(room.mutex);
    const std::string relayed = Json{{"requester_user_id", client.user_id}, {"public_key", request.public_key}}.dump();
    deliver_to_room_locked(room, {"request_session_key", relayed, client.user_id});
    events_relayed_.fetch_add(1, std::memory_order_relaxed);
}

void Relay::share_session_key(Client& client, const ShareSessionKey& request) {
    // Sender and target must both be in the sender's current room; nobody can
    // push a key into a room they are not in.
    if (!client.room || client.room->id != request.room_id || request.target_user_id == client.user_id) {
        count_refusal(RefusalReason::not_member);
        return;
    }
    Room& room = *client.room;
    std::lock_guard room_lock(room.mutex);
    const std::string delivered = Json{
        {"room_id", request.room_id},
        {"target_user_id", request.target_user_id},
        {"encrypted_key",
         request.encrypted_key}}.dump();
    // Another node's member, or nobody's: a spanning adapter knows which.
    if (!adapter_.send_to_member(room.id, request.target_user_id, {"session_key_received", delivered})) {
        count_refusal(RefusalReason::not_member);
        return;
    }
    events_relayed_.fetch_add(1, std::memory_order_relaxed);
}

void Relay::send_message(Client& client, SendMessage request) {
    if (!client.room) {
        send_error(client, "Join a room before sending messages", RefusalReason::not_member);
        return;
    }
    const std::shared_ptr<Room> room = client.room;
    auto message = std::make_shared<const NewMessage>(NewMessage{client.user_id, client.display_name,
                                                                 std::move(request.encrypted_content),
                                                                 std::move(request.iv), options_.unix_now()});
    // Submitted under the room's lock, so the store numbers the room's
    // messages in ticket order.
    std::lock_guard room_lock(room->mutex);
    const std::uint64_t ticket = room->next_ticket++;
    ++room->appending;
    ++client.appending;
    auto at_once =
        store_.append_message(room->id, message, options_.history_limit, options_.current_loop(),
                              [this, room, sender = client.shared_from_this(), ticket, message](AppendOutcome outcome) {
                                  appended(room, sender, ticket, message, std::move(outcome));
                              });
    if (!at_once) return;
    // A store that answers at once answers every append so, so nothing
    // waits ahead of this one and the client passed on is this one.
    Senders passed;
    pass_on_locked(*room, ticket, Finished{client.shared_from_this(), std::move(message), std::move(*at_once)}, passed);
    client.appending -= passed.size();
}

void Relay::appended(const std::shared_ptr<Room>& room, const std::shared_ptr<Client>& sender, std::uint64_t ticket,
                     std::shared_ptr<const NewMessage> message, AppendOutcome outcome) {
    Senders passed;
    {
        std::lock_guard room_lock(room->mutex);
        pass_on_locked(*room, ticket, Finished{sender, std::move(message), std::move(outcome)}, passed);
    }
    release_if_unused(room);
    for (const auto& client : passed) {
        // Runs on the sender's loop already; another sender's goes to its own.
        const auto loop = client == sender ? boost::asio::any_io_executor() : client->loop();
        if (!loop)
            passed_on(client);
        else
            boost::asio::post(loop, [this, client] { passed_on(client); });
    }
}

void Relay::passed_on(const std::shared_ptr<Client>& sender) {
    std::lock_guard client_lock(sender->mutex);
    --sender->appending;
    resume_deferred(*sender);
}

void Relay::pass_on_locked(Room& room, std::uint64_t ticket, Finished finished, Senders& passed) {
    if (ticket != room.next_to_pass_on) {
        room.finished.emplace(ticket, std::move(finished));
        return;
    }
    pass_on_one_locked(room, finished);
    passed.push_back(std::move(finished.sender));
    ++room.next_to_pass_on;
    --room.appending;
    for (auto it = room.finished.begin(); it != room.finished.end() && it->first == room.next_to_pass_on;
         it = room.finished.erase(it)) {
        pass_on_one_locked(room, it->second);
        passed.push_back(std::move(it->second.sender));
        ++room.next_to_pass_on;
        --room.appending;
    }
}

void Relay::pass_on_one_locked(Room& room, const Finished& finished) {
    const NewMessage& message = *finished.message;
    if (const auto* error = std::get_if<StoreError>(&finished.outcome)) {
        // At debug only: a full disk refuses every message, tens of thousands
        // a second; the store logs when its writes start failing and stop.
        log_debug(std::string("store error while storing a message: ") + error->what());
        count_refusal(RefusalReason::store_error);
        // The sender's connection is fixed for its life: no lock needed.
        deliver(finished.sender->connection,
                encode("error", Json{{"error", "The message could not be stored and was not sent"}}));
        return;
    }
    const AppendResult& stored = std::get<AppendResult>(finished.outcome);
    messages_stored_.fetch_add(1, std::memory_order_relaxed);
    // The one event of every message: written as text, without a Json.
    std::string payload;
    payload.reserve(128 + message.sender_id.size() + message.display_name.size() + message.encrypted_content.size() +
                    message.iv.size());
    sio::json_text::ObjectWriter(payload)
        .field("display_name", message.display_name)
        .field("encrypted_content", message.encrypted_content)
        .field("id", stored.id)
        .field("iv", message.iv)
        .field("message_count", stored.message_count)
        .field("sender_id", message.sender_id)
        .field("timestamp", message.timestamp)
        .close();
    // Members that got it in their joining history are skipped.
    deliver_to_room_locked(room, {"new_message", payload, {}, stored.id});
    events_relayed_.fetch_add(1, std::memory_order_relaxed);
}

void Relay::release_if_unused(const std::shared_ptr<Room>& room) {
    {
        std::lock_guard room_lock(room->mutex);
        if (room->members > 0 || !room->joining.empty() || room->appending > 0) return;
    }
    std::lock_guard lock(mutex_);
    {
        // Checked again: someone may have joined meanwhile.
        std::lock_guard room_lock(room->mutex);
        if (room->members > 0 || !room->joining.empty() || room->appending > 0) return;
    }
    const auto it = rooms_.find(room->id);
    if (it == rooms_.end() || it->second != room) return;
    rooms_.erase(it);
    touch_room(room->id);
}

std::size_t Relay::purge_idle_rooms() {
    password_failures_.prune(options_.steady_now());
    room_creations_.prune(options_.steady_now());
    if (options_.idle_purge.count() <= 0) return 0;
    const std::int64_t cutoff = options_.unix_now() - options_.idle_purge.count();
    std::size_t purged = 0;
    try {
        const auto idle = store_.rooms_idle_since(cutoff);
        if (store_.answers_at_once()) {
            // Under mutex_ no join can make one of these rooms live meanwhile.
            std::lock_guard lock(mutex_);
            for (const auto& room_id : idle) {
                if (rooms_.contains(room_id)) continue;
                if (store_.delete_room_if_idle(room_id, cutoff)) ++purged;
            }
        } else {
            // A store that waits re-checks the room's members itself (a
            // joiner is recorded before it checks the room is still there),
            // so no event loop waits on mutex_ meanwhile.
            for (const auto& room_id : idle) {
                if (open_room(room_id)) continue;
                if (store_.delete_room_if_idle(room_id, cutoff)) ++purged;
            }
        }
    } catch (const StoreError& e) {
        log_line(std::string("store error while purging idle rooms: ") + e.what());
    }
    rooms_purged_.fetch_add(purged, std::memory_order_relaxed);
    return purged;
}

void Relay::schedule_purge() {
    store_.run_off_loop([this] { purge_idle_rooms(); });
}

// Counted by all nodes together where the adapter spans nodes.
bool Relay::password_failures_exhausted(const std::string& address) {
    if (auto* shared = adapter_.shared_failures())
        return options_.password_failures != 0 && shared->exhausted(address, options_.password_failures);
    return password_failures_.blocked(address, options_.steady_now());
}

void Relay::record_password_failure(const std::string& address) {
    if (auto* shared = adapter_.shared_failures()) {
        if (options_.password_failures != 0) shared->record(address, options_.password_window);
        return;
    }
    password_failures_.record_failure(address, options_.steady_now());
    if (password_failures_.blocked(address, options_.steady_now()))
        log_info("too many wrong room passwords from " + address + ": its joins to password rooms are refused for " +
                 std::to_string(options_.password_window.count()) + " s");
}

std::size_t Relay::connection_count() {
    std::shared_lock lock(mutex_);
    return clients_.size();
}

void Relay::disconnect_all() {
    draining_ = true;
    std::vector<sio::ConnectionPtr> connections;
    {
        std::shared_lock lock(mutex_);
        connections.reserve(clients_.size());
        for (const auto& [raw, client] : clients_) connections.push_back(client->connection);
    }
    // Outside the lock: each disconnect ends in on_disconnect.
    for (const auto& connection : connections) connection->disconnect();
}

std::size_t Relay::live_room_count() {
    std::shared_lock lock(mutex_);
    return rooms_.size();
}

std::string Relay::metrics_text() {
    std::size_t connections = 0;
    std::size_t live_rooms = 0;
    {
        std::shared_lock lock(mutex_);
        connections = clients_.size();
        live_rooms = rooms_.size();
    }
    std::size_t stored_rooms = 0;
    try {
        stored_rooms = store_.room_count_now();
    } catch (const StoreError& e) {
        log_line(std::string("store error while counting rooms: ") + e.what());
    }
    std::ostringstream out;
    const auto metric = [&out](const char* name, const char* type, const char* help, auto value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << value << '\n';
    };
    metric("kelvarin_relay_connections", "gauge", "Clients connected now.", connections);
    metric("kelvarin_relay_connections_total", "counter", "Clients connected since start.", connections_total_.load());
    metric("kelvarin_relay_rooms", "gauge", "Rooms with at least one member.", live_rooms);
    metric("kelvarin_relay_rooms_stored", "gauge", "Rooms kept in the store, with or without members.", stored_rooms);
    metric("kelvarin_relay_rooms_created_total", "counter", "Rooms created since start.", rooms_created_.load());
    metric("kelvarin_relay_rooms_purged_total", "counter", "Idle rooms purged since start.", rooms_purged_.load());
    out << "# HELP kelvarin_relay_rooms_refused_total Room creations refused, by the limit reached.\n"
           "# TYPE kelvarin_relay_rooms_refused_total counter\n"
        << "kelvarin_relay_rooms_refused_total{limit=\"per_address\"} " << rooms_refused_per_address_.load() << '\n'
        << "kelvarin_relay_rooms_refused_total{limit=\"total\"} " << rooms_refused_total_.load() << '\n';
    metric("kelvarin_relay_events_received_total", "counter", "Events received from clients.", events_received_.load());
    metric("kelvarin_relay_events_relayed_total", "counter", "Client events accepted and acted upon.",
           events_relayed_.load());
    metric("kelvarin_relay_events_delivered_total", "counter", "Events sent to clients.",
           events_delivered_.load() + adapter_.delivered());
    metric("kelvarin_relay_messages_stored_total", "counter", "Chat messages committed to the store.",
           messages_stored_.load());
    out << "# HELP kelvarin_relay_events_refused_total Client events refused or dropped, by reason.\n"
           "# TYPE kelvarin_relay_events_refused_total counter\n";
    for (std::size_t i = 0; i < refused_.size(); ++i)
        out << "kelvarin_relay_events_refused_total{reason=\"" << kReasonNames[i] << "\"} " << refused_[i].load()
            << '\n';
    return out.str();
}

}  // namespace kelvarin::relay
