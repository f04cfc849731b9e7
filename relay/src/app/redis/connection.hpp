#pragma once
// One connection to Redis, driven by hiredis's asynchronous API on an Asio
// event loop of its own: commands are pipelined (sent as soon as they are
// given, answered in order), nothing blocks the loop, and a lost connection
// is dialled again with a growing back-off. A Redis still loading its data
// (it accepts connections then but answers LOADING) is asked again until it
// serves.
//
// Threading: every hiredis call happens on the connection's loop. command()
// may be called from any thread; call() waits for the answer and so must
// never run on that loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/redis/endpoint.hpp"

struct redisAsyncContext;
struct redisReply;

namespace kelvarin::relay::redis {

// An answer of Redis, copied out of hiredis's buffers.
struct Reply {
    enum class Type { nil, string, integer, array, status, error };
    Type type = Type::nil;
    std::string text;  // string, status, error
    long long integer = 0;
    std::vector<Reply> elements;

    bool is_error() const { return type == Type::error; }
    static Reply from(const redisReply& reply);
};

// Thrown by call() when Redis cannot answer: not connected, connection lost
// before the answer, or no answer in time.
class Unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectionStats {
    std::atomic<std::uint64_t> commands{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> round_trip_micros_total{0};
    std::atomic<std::uint64_t> last_round_trip_micros{0};
};

class Connection {
public:
    // Nothing when the connection ended before the answer came.
    using Callback = std::function<void(std::optional<Reply>)>;

    // `name` tells this connection apart in the log. `password` (may be empty)
    // is sent with AUTH and never written anywhere.
    Connection(boost::asio::io_context& loop, Endpoint endpoint, std::string password, std::string name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Commands sent on every (re)connect before any other (after AUTH and
    // SELECT), e.g. SCRIPT LOAD; set before start().
    void set_handshake(std::vector<std::vector<std::string>> commands) { handshake_ = std::move(commands); }
    // How long a (re)connect may go without an answer before it is given up
    // and dialled again: a Redis that accepts but never answers (stopped,
    // or a host that lost it) would otherwise hold the connection down for
    // good. Set before start().
    void set_handshake_timeout(std::chrono::milliseconds timeout) { handshake_timeout_ = timeout; }
    // Dials; runs on_up after every successful (re)connect and on_down after
    // every loss. Both run on the loop.
    void start(std::function<void()> on_up = {}, std::function<void()> on_down = {});
    // Disconnects for good; pending commands get nothing. Call on the loop or
    // before it runs.
    void stop();

    // Queues a command; `done` runs on the loop. While disconnected it is
    // answered with nothing at once: a command is never kept for later.
    void command(std::vector<std::string> args, Callback done = {});
    // Sends a command and waits for its answer; throws Unavailable.
    Reply call(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // For the subscriber connection: every pushed message ("message",
    // "subscribe", "unsubscribe" arrays) of SUBSCRIBE sent with subscribe().
    void set_push_handler(std::function<void(const Reply&)> handler) { push_handler_ = std::move(handler); }
    void subscribe(const std::string& channel);
    void unsubscribe(const std::string& channel);

    bool up() const { return up_.load(); }
    boost::asio::io_context& loop() { return loop_; }
    const ConnectionStats& stats() const { return stats_; }

private:
    struct Watcher;
    struct Pending;
    static void on_reply(redisAsyncContext* context, void* reply, void* privdata);
    static void on_push(redisAsyncContext* context, void* reply, void* privdata);
    static void on_connected(const redisAsyncContext* context, int status);
    static void on_disconnected(const redisAsyncContext* context, int status);

    void dial();
    void attach(redisAsyncContext* context);
    // Readiness: PING until Redis has loaded its data, then the handshake.
    void probe();
    void handshake();
    void refuse(const Reply& reply);
    // Restarts the wait for the next answer of this connection's handshake.
    void await_answer();
    void give_up_waiting();
    void lost(std::string_view why);
    void schedule_dial();
    void send(const std::vector<std::string>& args, Callback done);

    boost::asio::io_context& loop_;
    const Endpoint endpoint_;
    const std::string password_;
    const std::string name_;
    redisAsyncContext* context_ = nullptr;
    std::shared_ptr<Watcher> watcher_;
    boost::asio::steady_timer redial_;
    boost::asio::steady_timer reprobe_;
    boost::asio::steady_timer handshake_deadline_;
    std::chrono::milliseconds handshake_timeout_{std::chrono::seconds(5)};
    // Tells a late answer or timer of an earlier connection from this one's.
    std::uint64_t attempt_ = 0;
    bool refused_ = false;             // this connection's handshake failed
    bool waited_for_loading_ = false;  // said once per connection
    std::chrono::milliseconds backoff_{0};
    bool stopped_ = false;
    bool ever_up_ = false;
    std::atomic<bool> up_{false};
    std::function<void()> on_up_;
    std::function<void()> on_down_;
    std::function<void(const Reply&)> push_handler_;
    std::vector<std::vector<std::string>> handshake_;
    ConnectionStats stats_;
};

}  // namespace kelvarin::relay::redis
