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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "client_address.hpp"
#include "io_pool.hpp"
#include "notice_gate.hpp"
#include "origin.hpp"
#include "server.hpp"

namespace kelvarin::sio {

class EngineSession;

// An HTTP connection the server can ask to wind down. The server links the
// live ones in a list of its own, so tracking one allocates nothing: a
// connection calls ServerCore::track() once a shared_ptr owns it, and
// untrack() first thing in its destructor.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    // `force`: close now, whatever is in flight.
    virtual void shutdown(bool force) = 0;
    // A strong reference, or none once the last one is gone. Called under
    // the server's lock.
    virtual std::shared_ptr<Stoppable> lock() = 0;

private:
    friend class ServerCore;
    Stoppable* prev_ = nullptr;
    Stoppable* next_ = nullptr;
    bool tracked_ = false;
};

// What serves the sessions of one engine path: a Socket.IO application or
// an Engine.IO-only one.
struct EngineRoute {
    std::string path;
    Application* sio = nullptr;
    EngineApplication* engine = nullptr;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    // `main`: what serves options.path.
    ServerCore(boost::asio::io_context& io, ServerOptions options, EngineRoute main, IoPool* pool = nullptr);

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
    // options.path first, then options.engine_paths.
    const std::vector<EngineRoute> routes;
    // The route a request path is for: its path, or the path without its
    // trailing "/".
    std::optional<std::size_t> route_for(std::string_view request_path) const;
    std::shared_ptr<Adapter> adapter;
    const OriginPolicy origins;
    const TrustedProxies proxies;
    const bool tls_enabled;
    // io_uring or epoll, settled before the first connection.
    const IoBackend io_backend;
    // The TLS setup for a new connection; null without TLS.
    std::shared_ptr<boost::asio::ssl::context> tls_context() const;
    void reload_tls();

    struct Counters {
        std::atomic<uint64_t> sessions_open{0}, connections_open{0}, connections_total{0}, packets_in{0},
            packets_out{0}, events_in{0}, events_rate_limited{0}, protocol_errors{0}, application_errors{0},
            accept_failures{0}, sessions_refused{0}, origins_refused{0}, sessions_moved{0};
    } counters;

    void listen();
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // `strand`: see EngineSession.
    std::shared_ptr<EngineSession> create_session(
        std::size_t route, const std::string& remote_address, bool websocket,
        const boost::asio::strand<boost::asio::io_context::executor_type>* strand = nullptr);
    // The session `sid` of `route`; none for a sid of another route.
    std::shared_ptr<EngineSession> find_session(const std::string& sid, std::size_t route) const;
    void remove_session(std::string_view sid);
    // A session that closed while the server stops: a POST its client sent
    // before reading the close packet is answered "ok", not "unknown sid".
    bool retired(const std::string& sid) const;

    void track(Stoppable& connection);
    void untrack(Stoppable& connection);

    bool stopping() const { return stopping_.load(); }
    void stop(std::function<void()> on_stopped, std::chrono::milliseconds grace);

    void report_application_error(const std::exception& error) const;
    void notice(NoticeLevel level, const std::string& text) const;
    // True (and counted, and reported now and then) when a new session
    // would exceed max_sessions.
    bool refuse_new_session();
    // Counts, and now and then reports, a request refused for its Origin.
    void origin_refused(const std::string& client);
    // For the PROXY header reader: the connection goes on as if just accepted.
    void start_connection_after_proxy(boost::asio::ip::tcp::socket socket, std::string client) {
        start_connection(std::move(socket), std::move(client));
    }

    // 120 random bits as 20 URL-safe characters.
    static std::string random_id();

private:
    void accept();
    void on_accept_failure(const boost::system::error_code& ec);
    // A connection accepted from `peer`, its client's address settled.
    void start_connection(boost::asio::ip::tcp::socket socket, std::string client);
    void read_proxy_header(boost::asio::ip::tcp::socket socket, std::string peer);
    void check_stopped();
    // Stopping with no session left: stop accepting, close idle connections.
    void drain_if_idle();
    bool drained() const;

    boost::asio::ip::tcp::acceptor acceptor_;
    NoticeGate accept_failure_notices_{std::chrono::seconds(10)};
    NoticeGate session_limit_notices_{std::chrono::seconds(10)};
    NoticeGate origin_notices_{std::chrono::seconds(10)};
    mutable std::mutex tls_mutex_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    // Every pair ever loaded stays: connections made with one keep using it.
    std::vector<std::shared_ptr<boost::asio::ssl::context>> tls_generations_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    // Keyed by a view of the session's own sid: the map holds the session.
    std::unordered_map<std::string_view, std::shared_ptr<EngineSession>> sessions_;
    Stoppable* connections_ = nullptr;  // the live ones, linked
    // Strong references to the live connections, taken under the lock.
    std::vector<std::shared_ptr<Stoppable>> lock_connections_locked();
    std::vector<std::function<void()>> on_stopped_;
    bool stopped_ = false;
    bool drained_ = false;
    std::unordered_set<std::string> retired_;
    std::optional<boost::asio::steady_timer> stop_timer_;
};

}  // namespace kelvarin::sio
