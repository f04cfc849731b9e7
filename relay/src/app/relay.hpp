#pragma once
// The chat relay: rooms, the session-key exchange between members and the
// stored message history, on top of the Socket.IO server seam. Who is in a
// room is the sio adapter's (on one node, or on every node of a cluster);
// the relay keeps what a room needs besides: its password incarnation, the
// order its messages go out in, and the joiners it is admitting.
//
// Locking: `mutex_` guards the connection and live-room tables; each Room and
// each Client has its own mutex. Order: Client, then `mutex_`, then one Room,
// then the adapter's own lock (taken inside its calls, which never call back
// into the relay). Messages take only their Client and Room, so rooms work in
// parallel. No lock of the relay is held across a wait for another node: the
// adapter's calls that wait (enlist, hold_room, the shared failure count)
// are made where the store may wait too, off the client's loop.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>

#include "password.hpp"
#include "rate_limit.hpp"
#include "sio/adapter.hpp"
#include "sio/application.hpp"
#include "sio/notice_gate.hpp"
#include "store.hpp"
#include "validation.hpp"

namespace kelvarin::relay {

struct RelayOptions {
    std::size_t history_limit = 256;             // messages a room keeps
    std::chrono::seconds idle_purge{7 * 86400};  // memberless rooms older than this go; 0 keeps them
    double event_rate = 20;                      // events per second and connection; 0 = unlimited
    double event_burst = 60;
    std::size_t password_failures = 5;  // per client address and window; 0 = unlimited
    std::chrono::seconds password_window{60};
    // Rooms one client address may create per window, and in the store in
    // all: every new room ID is kept until the idle purge, so an unbounded
    // client could fill the disk. 0 lifts either limit.
    std::size_t room_creations = 1000;
    std::chrono::seconds room_creation_window{3600};
    std::size_t max_rooms = 1000000;
    ScryptParams scrypt;
    // Clocks, replaceable in tests.
    std::function<Clock::time_point()> steady_now = [] { return Clock::now(); };
    std::function<std::int64_t()> unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Where a stored message is passed on: the event loop of the calling
    // thread, so a connection's work stays on its loop. Empty: on whatever
    // thread the store completes it.
    std::function<boost::asio::any_io_executor()> current_loop = [] { return boost::asio::any_io_executor(); };
    // Events a client may send while its messages are being stored; more
    // are refused as too many.
    std::size_t max_deferred_events = 256;
};

enum class RefusalReason : std::size_t {
    invalid,     // failed validation
    not_member,  // names a room or member the sender has no right to
    wrong_password,
    rate_limited,
    unknown_event,
    store_error,
    internal,    // a fault of the relay's own
    room_limit,  // a join that would create a room beyond --room-creations or --max-rooms
    count_
};

class Relay final : public sio::Application, public sio::Receiver {
public:
    // `adapter` holds the rooms' members and outlives the relay; the relay
    // becomes its receiver.
    Relay(Store& store, sio::Adapter& adapter, RelayOptions options = {});
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    Relay(Relay&&) = delete;
    Relay& operator=(Relay&&) = delete;

    void on_connect(const sio::ConnectionPtr& connection) override;
    void on_event(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args) override;
    void on_disconnect(const sio::ConnectionPtr& connection, std::string_view reason) override;

    // Deletes rooms that have had no member for the idle time; returns how
    // many. Also forgets stale password-failure records.
    std::size_t purge_idle_rooms();
    // The same, where no event loop waits for the store (its timer's call).
    void schedule_purge();

    // What the other nodes send this node's members (sio::Receiver).
    void room_event(const std::string& room_id, const sio::RoomEvent& event,
                    const sio::EncodedEventPtr& encoded) override;
    void member_event(const std::string& room_id, std::string_view user_id,
                      const sio::EncodedEventPtr& encoded) override;

    // The relay is stopping: every client is told to leave (a Socket.IO
    // disconnect, which clients do not answer by reconnecting at once),
    // and so is any that connects from now on.
    void disconnect_all();

    std::size_t connection_count();
    std::size_t live_room_count();
    // Counters in the Prometheus text format (no trailing "# EOF").
    std::string metrics_text();

private:
    struct Client;
    // A message the store has finished with, waiting for the ones sent
    // before it in its room.
    struct Finished {
        std::shared_ptr<Client> sender;
        std::shared_ptr<const NewMessage> message;
        AppendOutcome outcome;
    };
    // An event for a member still being admitted, held back until its
    // room_joined has gone out.
    struct Queued {
        std::int64_t message_id = 0;  // non-zero: a stored message
        sio::EncodedEventPtr event;
        // A user_joined or user_left: whom it is about, so the joiner's view
        // of the room stays as its room_joined listed it.
        enum class Change { none, joined, left } change = Change::none;
        std::string subject;
    };
    // A client being admitted to a room: it hears what the room sends from
    // before its history is read, so nothing falls between the two.
    struct Joiner {
        std::shared_ptr<Client> client;
        std::vector<Queued> queued;
        bool overflowed = false;  // more held back than a join can carry
        // A member joining its room again: only stored messages are held
        // back, as its history is read again; the rest reach it as before.
        bool member = false;
        // Its own announcement came back through the adapter: whatever the
        // room announced before its record has reached this node.
        bool announced = false;
    };
    // Who a member admitted across nodes knows to be in the room, kept until
    // its own announcement comes back: an announcement published before its
    // record may still be on its way, and what its room_joined listed must
    // not be told again.
    using View = std::set<std::string, std::less<>>;
    struct Room {
        Room(std::string room_id, std::string hash) : id(std::move(room_id)), password_hash(std::move(hash)) {}
        const std::string id;
        // Tells this incarnation of the room from one re-created after a purge.
        const std::string password_hash;
        std::mutex mutex;
        // This node's members (the adapter knows who they are).
        std::size_t members = 0;
        std::map<std::string_view, Joiner> joining;      // by user ID; the client outlives its entry
        std::map<std::string, View, std::less<>> views;  // by user ID
        // Messages go out in the order they were sent to the store, which
        // numbers them in that order, whatever order they come back in.
        std::uint64_t next_ticket = 0;
        std::uint64_t next_to_pass_on = 0;
        std::map<std::uint64_t, Finished> finished;  // by ticket, ahead of their turn
        // Messages in the store's hands; the room stays live while any is, so
        // a joiner meanwhile gets each either in its history or passed on.
        std::size_t appending = 0;
    };
    struct Deferred {
        std::string event;
        sio::Json args;
    };
    struct Client : std::enable_shared_from_this<Client> {
        Client(sio::ConnectionPtr c, boost::asio::any_io_executor l, Clock::time_point now, double rate, double burst);
        std::mutex mutex;
        // Fixed for the client's life, so other members' threads read them
        // without its mutex.
        const sio::ConnectionPtr connection;
        // The loop the client's events arrive on (empty off the server's
        // loops). The server may move the connection to its room's loop:
        // each event of the client brings it up to date. Read by other
        // threads, so behind a lock of its own.
        boost::asio::any_io_executor loop() const;
        void events_arrive_on(const boost::asio::any_io_executor& here);
        const std::string user_id;
        const std::string display_name;
        std::shared_ptr<Room> room;
        // As a member of `room`: the newest message of the history it got
        // on joining (the adapter skips those up to it).
        std::int64_t history_upto = 0;
        TokenBucket events;
        Clock::time_point last_rate_notice{};
        // The client's messages not yet passed on. Other events wait behind
        // them in `deferred`, so each of the client's events takes effect in
        // the order it was sent.
        std::size_t appending = 0;
        std::deque<Deferred> deferred;
        bool gone = false;  // disconnected: deferred events are dropped
        // A join is with the store: every later event waits behind it.
        bool joining = false;

    private:
        mutable std::mutex loop_mutex_;
        boost::asio::any_io_executor loop_;
    };
    // What a join has found out so far; filled off the client's loop, then
    // acted upon back on it.
    struct JoinPlan;

    std::shared_ptr<Client> find_client(const sio::Connection* connection);
    // Rate-checked events, in the order they arrived.
    void handle(Client& client, std::string_view event, const sio::Json& args);
    void dispatch(Client& client, std::string_view event, const sio::Json& args);
    // The store finished `ticket` of `room`. Caller holds nothing.
    void appended(const std::shared_ptr<Room>& room, const std::shared_ptr<Client>& sender, std::uint64_t ticket,
                  std::shared_ptr<const NewMessage> message, AppendOutcome outcome);
    using Senders = boost::container::small_vector<std::shared_ptr<Client>, 4>;
    // Passes on every finished message whose turn has come, adding their
    // senders to `passed`; caller holds room.mutex.
    void pass_on_locked(Room& room, std::uint64_t ticket, Finished finished, Senders& passed);
    void pass_on_one_locked(Room& room, const Finished& finished);
    // One of the client's messages went out: on the client's loop, its
    // deferred events that may run now do. Caller holds no lock.
    void passed_on(const std::shared_ptr<Client>& sender);
    // Caller holds client.mutex.
    void resume_deferred(Client& client);
    // Forgets the room once it has neither members nor messages in the
    // store's hands; caller holds nothing but a client's mutex.
    void release_if_unused(const std::shared_ptr<Room>& room);
    // A join: find or create the room and check the password, make the
    // client a joiner, record it and read the history (prepare_join, where
    // the store may wait), then admit it on its own loop (complete_join).
    void join_room(Client& client, JoinRoom request);
    void prepare_join(JoinPlan& plan);
    void prepare_rejoin(JoinPlan& plan);
    // Whether the joiner may enter the room (`record`): refused (the refusal
    // is in `plan`), or the room changed under the check.
    enum class Entry { admitted, refused, changed };
    Entry check_entry(JoinPlan& plan, RoomRecord& record);
    bool check_password(JoinPlan& plan, const RoomRecord& record);
    // Makes the client a joiner of the room; false when the live room is
    // another incarnation than `record`'s.
    bool register_joiner(JoinPlan& plan, const RoomRecord& record);
    void unregister_joiner(JoinPlan& plan);
    // A member joining again: its stored messages are held back meanwhile
    // (caller holds client.mutex), and let through again if that fails.
    void hold_for_rejoin(JoinPlan& plan);
    void abandon_rejoin(JoinPlan& plan);
    // On the client's loop (its mutex held): the join's answer.
    void complete_join(JoinPlan& plan, bool at_once);
    void admit(JoinPlan& plan);
    void answer_rejoin(JoinPlan& plan);
    // Holds the event back for the room's joiners; caller holds room.mutex.
    void queue_for_joiners(Room& room, const sio::RoomEvent& event, const sio::EncodedEventPtr& encoded);
    // What a joiner gets after its room_joined: the held events it lacks.
    // Returns the room as the joiner now knows it.
    View deliver_queued(Client& client, std::vector<Queued>& queued, std::int64_t history_upto, const sio::Json& users);
    // A user_joined or user_left through the adapter, to this node's members
    // but those whose view has it already; false when no view holds it back
    // (the caller delivers as usual). Caller holds room.mutex.
    bool deliver_past_views_locked(Room& room, const sio::RoomEvent& event, const sio::EncodedEventPtr& encoded);
    void request_session_key(Client& client, const RequestSessionKey& request);
    void share_session_key(Client& client, const ShareSessionKey& request);
    void send_message(Client& client, SendMessage request);
    // Caller holds mutex_.
    void leave_room_locked(Client& client);
    // Caller holds room.mutex.
    // `everyone`: the room's members on every node, when the adapter spans nodes.
    sio::Json room_state_locked(const Room& room, const Client& client, bool is_first_user,
                                const std::vector<StoredMessage>& history,
                                const std::optional<std::vector<sio::MemberData>>& everyone);
    void touch_room(const std::string& room_id);
    bool password_failures_exhausted(const std::string& address);
    void record_password_failure(const std::string& address);

    void refuse_join(Client& client, std::string_view error, RefusalReason reason);
    // A refusal text when `address` may not create a room now, else empty.
    std::string_view room_creation_refusal(const std::string& address);
    void send_error(Client& client, std::string_view error, RefusalReason reason);
    void count_refusal(RefusalReason reason) { refused_[static_cast<std::size_t>(reason)].fetch_add(1); }
    void deliver(const sio::ConnectionPtr& to, const sio::EncodedEventPtr& event);
    // Every member on every node but `event.except`, and the room's joiners
    // here; caller holds room.mutex.
    void deliver_to_room_locked(Room& room, const sio::RoomEvent& event);

    Store& store_;
    sio::Adapter& adapter_;
    RelayOptions options_;
    FailureLimiter password_failures_;
    // The same sliding-window count, of rooms created per address.
    FailureLimiter room_creations_;
    sio::NoticeGate room_limit_notices_{std::chrono::seconds(10)};
    sio::NoticeGate rate_limit_notices_{std::chrono::seconds(10)};

    // Shared for lookups (every event), exclusive for changes.
    std::shared_mutex mutex_;
    std::unordered_map<const sio::Connection*, std::shared_ptr<Client>> clients_;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;  // rooms with members on this node
    // The room with members on this node, or null; takes the table lock shared.
    std::shared_ptr<Room> open_room(const std::string& room_id);

    std::atomic<bool> draining_{false};
    std::atomic<std::uint64_t> connections_total_{0};
    std::atomic<std::uint64_t> events_received_{0};
    std::atomic<std::uint64_t> events_relayed_{0};
    std::atomic<std::uint64_t> events_delivered_{0};
    std::atomic<std::uint64_t> messages_stored_{0};
    std::atomic<std::uint64_t> rooms_created_{0};
    std::atomic<std::uint64_t> rooms_purged_{0};
    std::atomic<std::uint64_t> rooms_refused_per_address_{0};
    std::atomic<std::uint64_t> rooms_refused_total_{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RefusalReason::count_)> refused_{};
};

}  // namespace kelvarin::relay
