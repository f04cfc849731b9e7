#pragma once
// The chat relay: rooms, the session-key exchange between members and the
// stored message history, on top of the Socket.IO server seam.
//
// Locking: `mutex_` guards the connection and live-room tables; each Room and
// each Client has its own mutex. Order: Client, then `mutex_`, then one Room.
// Messages take only their Client and Room, so rooms work in parallel.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "password.hpp"
#include "rate_limit.hpp"
#include "sio/adapter.hpp"
#include "sio/application.hpp"
#include "store.hpp"
#include "validation.hpp"

namespace kelvarin::relay {

struct RelayOptions {
    std::size_t history_limit = 256;           // messages a room keeps
    std::chrono::seconds idle_purge{7 * 86400};  // memberless rooms older than this go; 0 keeps them
    double event_rate = 20;                    // events per second and connection; 0 = unlimited
    double event_burst = 60;
    std::size_t password_failures = 5;         // per client address and window; 0 = unlimited
    std::chrono::seconds password_window{60};
    ScryptParams scrypt;
    // Clocks, replaceable in tests.
    std::function<Clock::time_point()> steady_now = [] { return Clock::now(); };
    std::function<std::int64_t()> unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

enum class RefusalReason : std::size_t {
    invalid,        // failed validation
    not_member,     // names a room or member the sender has no right to
    wrong_password,
    rate_limited,
    unknown_event,
    store_error,
    internal,  // a fault of the relay's own
    count_
};

class Relay final : public sio::Application, public sio::ClusterReceiver {
public:
    Relay(Store& store, RelayOptions options = {});
    ~Relay() override;

    void on_connect(const sio::ConnectionPtr& connection) override;
    void on_event(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args) override;
    void on_disconnect(const sio::ConnectionPtr& connection, std::string_view reason) override;

    // Deletes rooms that have had no member for the idle time; returns how
    // many. Also forgets stale password-failure records.
    std::size_t purge_idle_rooms();

    // Cluster mode: rooms span every node of `cluster`, which also counts
    // password failures for all of them. Set once, before the first client
    // connects; unset, the relay is on its own.
    void attach_cluster(sio::ClusterAdapter* cluster);

    // What the other nodes send this node's members (sio::ClusterReceiver).
    void room_event(const std::string& room_id, std::string_view except_user, std::int64_t message_id,
                    const sio::EncodedEventPtr& event) override;
    void member_event(const std::string& room_id, std::string_view user_id, const sio::EncodedEventPtr& event) override;
    void for_each_member(const std::function<void(const std::string&, const sio::ClusterMember&)>& visit) override;
    std::int64_t last_delivered(const std::string& room_id) override;

    std::size_t connection_count();
    std::size_t live_room_count();
    // Counters in the Prometheus text format (no trailing "# EOF").
    std::string metrics_text();

private:
    struct Client;
    // A client in a room. The client leaves (its member is erased) before
    // it goes, so the member can point to it, and key the room's map with a
    // view of its user ID, instead of holding copies.
    struct Member {
        const Client* client;
        // The key's bytes: a quarter smaller than its canonical Base64,
        // which is all a client may send and what it gets back.
        std::string public_key_der;
        // The newest message id of the history this member got on joining:
        // a message up to it that comes through the cluster is not sent again.
        std::int64_t history_upto = 0;
    };
    struct Room {
        Room(std::string room_id, std::string hash) : id(std::move(room_id)), password_hash(std::move(hash)) {}
        const std::string id;
        // Tells this incarnation of the room from one re-created after a purge.
        const std::string password_hash;
        std::mutex mutex;
        std::map<std::string_view, Member> members;  // by user ID
        // Cluster mode: the newest message delivered here from the cluster,
        // so one read back after a lost subscription is not sent twice.
        std::int64_t last_delivered = 0;
    };
    struct Client {
        Client(sio::ConnectionPtr c, Clock::time_point now, double rate, double burst);
        std::mutex mutex;
        // Fixed for the client's life, so other members' threads read them
        // without its mutex.
        const sio::ConnectionPtr connection;
        const std::string user_id;
        const std::string display_name;
        std::shared_ptr<Room> room;
        TokenBucket events;
        Clock::time_point last_rate_notice{};
    };

    std::shared_ptr<Client> find_client(const sio::Connection* connection);
    void dispatch(Client& client, std::string_view event, const sio::Json& args);
    void join_room(Client& client, JoinRoom request);
    void request_session_key(Client& client, const RequestSessionKey& request);
    void share_session_key(Client& client, const ShareSessionKey& request);
    void send_message(Client& client, SendMessage request);
    // Caller holds mutex_.
    void leave_room_locked(Client& client);
    // Caller holds room.mutex.
    // `everyone`: the room's members on every node (cluster mode), or null.
    sio::Json room_state_locked(const Room& room, const Client& client, bool is_first_user,
                                const std::vector<StoredMessage>& history,
                                const std::vector<sio::ClusterMember>* everyone);
    void touch_room(const std::string& room_id);
    bool password_failures_exhausted(const std::string& address);
    void record_password_failure(const std::string& address);

    void refuse_join(Client& client, std::string_view error, RefusalReason reason);
    void send_error(Client& client, std::string_view error, RefusalReason reason);
    void count_refusal(RefusalReason reason) { refused_[static_cast<std::size_t>(reason)].fetch_add(1); }
    void deliver(const sio::ConnectionPtr& to, const sio::EncodedEventPtr& event);
    // Every member but the one named; caller holds room.mutex.
    void deliver_to_room(const Room& room, const sio::EncodedEventPtr& event, std::string_view except_user_id = {});

    Store& store_;
    RelayOptions options_;
    FailureLimiter password_failures_;

    // Shared for lookups (every event), exclusive for changes.
    std::shared_mutex mutex_;
    std::unordered_map<const sio::Connection*, std::shared_ptr<Client>> clients_;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;  // rooms with members on this node
    // The room with members on this node, or null; takes the table lock shared.
    std::shared_ptr<Room> open_room(const std::string& room_id);

    sio::ClusterAdapter* cluster_ = nullptr;

    std::atomic<std::uint64_t> connections_total_{0};
    std::atomic<std::uint64_t> events_received_{0};
    std::atomic<std::uint64_t> events_relayed_{0};
    std::atomic<std::uint64_t> events_delivered_{0};
    std::atomic<std::uint64_t> messages_stored_{0};
    std::atomic<std::uint64_t> rooms_created_{0};
    std::atomic<std::uint64_t> rooms_purged_{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RefusalReason::count_)> refused_{};
};

}  // namespace kelvarin::relay
