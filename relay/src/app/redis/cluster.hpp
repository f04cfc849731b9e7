#pragma once
// Relay nodes joined through one Redis: the sio cluster adapter on a command
// connection and a subscriber connection, each on an event loop of its own.
//
// A node subscribes to the channels of the rooms it serves and to its own;
// it holds a lease that it renews, and removes (with everyone else) the
// members of nodes whose lease ran out. After a lost connection it makes
// Redis hold its members again and replays each served room's history from
// the last message it delivered.
//
// Threading: the command loop never waits for anything and never takes a
// lock of the relay, so the relay may wait for commands while holding its
// locks. The subscriber loop delivers events into the relay (taking its
// locks) and may wait for commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/redis/connection.hpp"
#include "sio/adapter.hpp"

namespace kelvarin::relay::redis {

struct ClusterOptions {
    Endpoint endpoint;
    std::string password;  // empty: no AUTH
    // A node whose lease is not renewed within this time counts as dead.
    std::chrono::milliseconds lease{6000};
};

class Cluster final : public sio::ClusterAdapter {
public:
    explicit Cluster(ClusterOptions options);
    ~Cluster() override;
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;
    Cluster(Cluster&&) = delete;
    Cluster& operator=(Cluster&&) = delete;

    // Dials Redis and starts the loops' threads.
    void start();
    // Releases the lease (the others then remove this node's members at
    // once) and stops the loops.
    void stop();

    const std::string& node_id() const { return node_id_; }
    Connection& commands() { return commands_; }
    // Both connections up.
    bool up() const { return commands_.up() && subscriber_.up(); }
    // `messages_published`: what the store's appends published.
    std::string metrics_text(std::uint64_t messages_published) const;

    void set_receiver(sio::ClusterReceiver& receiver) override { receiver_ = &receiver; }
    void hold_room(const std::string& room) override;
    void release_room(const std::string& room) override;
    std::vector<sio::ClusterMember> add_member(const std::string& room, const sio::ClusterMember& member,
                                               std::string_view announce_event, std::string_view announcement) override;
    void remove_member(const std::string& room, const std::string& user_id, std::string_view event,
                       std::string_view payload) override;
    void broadcast(const std::string& room, std::string_view except_user, std::string_view event,
                   std::string_view payload) override;
    void send_to_member(const std::string& room, const std::string& user_id, std::string_view event,
                        std::string_view payload) override;
    bool failures_exhausted(const std::string& address, std::size_t limit) override;
    void record_failure(const std::string& address, std::chrono::seconds window) override;

private:
    struct Wait;
    enum class ChannelState { off, subscribing, on, unsubscribing };
    struct Channel {
        std::string room;
        int holders = 0;
        ChannelState state = ChannelState::off;
        bool replay = false;  // read the history once subscribed again
        std::vector<std::shared_ptr<Wait>> waiters;
    };

    // All on the subscriber loop.
    void on_subscriber_up();
    void on_subscriber_down();
    void on_push(const Reply& push);
    void on_subscribed(const std::string& channel);
    void on_unsubscribed(const std::string& channel);
    void on_message(std::string_view channel, std::string_view body);
    void deliver_messages(const std::string& room, std::string_view body);
    // Delivers what the room's history holds past the last message
    // delivered here; false when Redis could not be asked.
    bool replay(const std::string& room);
    void replay_pending();
    void resync();
    void tick();
    void publish(std::string channel, std::string message);
    std::string member_value(const sio::ClusterMember& member) const;

    const ClusterOptions options_;
    const std::string node_id_;
    boost::asio::io_context command_loop_;
    boost::asio::io_context subscriber_loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> command_work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> subscriber_work_;
    Connection commands_;
    Connection subscriber_;
    boost::asio::steady_timer ticker_;
    std::thread command_thread_;
    std::thread subscriber_thread_;
    sio::ClusterReceiver* receiver_ = nullptr;
    std::unordered_map<std::string, Channel> channels_;  // by channel name; subscriber loop only
    bool leased_once_ = false;                           // command loop only

    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> leases_lost_{0};
    std::atomic<std::uint64_t> nodes_reaped_{0};
    std::atomic<std::uint64_t> replayed_{0};
};

}  // namespace kelvarin::relay::redis
