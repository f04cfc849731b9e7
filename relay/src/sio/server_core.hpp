#pragma once
// The server's shared state: options, application, adapter, the session
// registry, the live HTTP connections and the counters. Sessions and
// connections hold it by shared_ptr, so it outlives the last of them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "io_pool.hpp"
#include "origin.hpp"
#include "server.hpp"

namespace kelvarin::sio {

class EngineSession;

// An HTTP connection the server can ask to wind down.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // `force`: close now, whatever is in flight.
    virtual void shutdown(bool force) = 0;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(boost::asio::io_context& io, ServerOptions options, Application& app, IoPool* pool = nullptr);

    // The server's own loop: the listener and the stop timer.
    boost::asio::io_context& io;
    // Where connections live: one loop of the pool each, or all on `io`.
    IoPool* const pool;
    boost::asio::io_context& next_connection_context() { return pool ? pool->next() : io; }
    // The loop a new session's handlers run on: the one of the connection
    // that opens it, so both stay on one thread.
    boost::asio::io_context& session_context() {
        auto* current = IoPool::current();
        return pool && current ? *current : io;
    }
    const ServerOptions options;
    Application& app;
    std::shared_ptr<Adapter> adapter;
    const OriginPolicy origins;
    std::optional<boost::asio::ssl::context> tls;

    struct Counters {
        std::atomic<uint64_t> sessions_open{0}, connections_open{0}, connections_total{0}, packets_in{0},
            packets_out{0}, events_in{0}, events_rate_limited{0}, protocol_errors{0}, application_errors{0};
    } counters;

    void listen();
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    std::shared_ptr<EngineSession> create_session(const std::string& remote_address, bool websocket);
    std::shared_ptr<EngineSession> find_session(const std::string& sid) const;
    void remove_session(const std::string& sid);
    // A session that closed while the server stops: a POST its client sent
    // before reading the close packet is answered "ok", not "unknown sid".
    bool retired(const std::string& sid) const;

    uint64_t track(std::weak_ptr<Stoppable> connection);
    void untrack(uint64_t id);

    bool stopping() const { return stopping_.load(); }
    void stop(std::function<void()> on_stopped, std::chrono::milliseconds grace);

    void report_application_error(const std::exception& error) const;

    // 120 random bits as 20 URL-safe characters.
    static std::string random_id();

private:
    void accept();
    void check_stopped();
    // Stopping with no session left: stop accepting, close idle connections.
    void drain_if_idle();
    bool drained() const;

    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<EngineSession>> sessions_;
    std::unordered_map<uint64_t, std::weak_ptr<Stoppable>> connections_;
    uint64_t next_connection_id_ = 1;
    std::vector<std::function<void()>> on_stopped_;
    bool stopped_ = false;
    bool drained_ = false;
    std::unordered_set<std::string> retired_;
    std::optional<boost::asio::steady_timer> stop_timer_;
};

}  // namespace kelvarin::sio
