#pragma once
// The Engine.IO v4 / Socket.IO v5 server: HTTP (plain or TLS) with long-polling
// and WebSocket transports, the engine's sessions and heartbeat, the Socket.IO
// namespaces, and a rooms adapter. The application sees it through
// application.hpp; this header is for whoever starts and stops the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapter.hpp"
#include "application.hpp"
#include "io_pool.hpp"

namespace kelvarin::sio {

// A plain HTTP request outside the engine path, for the application's own
// routes (health, metrics).
struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::string body;
    std::string remote_address;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Returns nullopt for a route it does not serve (the server answers 404).
// Runs on a server thread; must not block.
using HttpHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// Operator-facing events of the server (limits reached, accept failures,
// connections opened and closed), for the application's log.
enum class NoticeLevel { debug, info, warning, error };
using NoticeFn = std::function<void(NoticeLevel, const std::string&)>;

// What happens to a client's events beyond its rate limit.
enum class RateLimitAction {
    drop,        // the event is discarded, the connection stays
    disconnect,  // the connection is closed
};

// A further engine path, served by an Engine.IO-only application.
struct EnginePath {
    std::string path;                          // e.g. "/engine.io/"
    EngineApplication* application = nullptr;  // must outlive the io_context's run
};

// How WebSocket frames reach plain TCP sockets. `io_uring`: the sends of
// one pass of a loop go to the kernel in one system call (a Server on an
// IoPool, without TLS); `epoll`: one sendmsg per socket when it is
// writable. `automatic`: io_uring where the kernel allows it, else epoll.
// Reads always go through Asio's reactor.
enum class IoBackend : std::uint8_t { automatic, io_uring, epoll };
const char* io_backend_name(IoBackend backend);

// io_uring asked for but not usable here (kernel, sandbox, TLS, no IoPool).
class IoBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string listen_host = "127.0.0.1";
    uint16_t listen_port = 0;  // 0: any free port, see Server::local_endpoint
    // SO_REUSEPORT: several processes bound to the same address share its
    // incoming connections (the kernel spreads them).
    bool reuse_port = false;
    std::string path = "/socket.io/";
    // Paths beside `path` whose sessions go to an EngineApplication, e.g. an
    // Engine.IO echo next to the Socket.IO application. Sessions of one path
    // are unknown to every other.
    std::vector<EnginePath> engine_paths;

    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    // A session that has not connected to a namespace by then is closed.
    std::chrono::milliseconds connect_timeout{45000};
    // A WebSocket probe that has not completed the upgrade by then is dropped.
    std::chrono::milliseconds upgrade_timeout{10000};

    // Largest polling body or WebSocket message a client may send, in bytes.
    std::size_t max_payload = 1000000;
    // Outgoing bytes a connection may have waiting; beyond it the client is
    // too slow to read and is disconnected.
    std::size_t max_queued_bytes = 4u << 20;
    // Binary attachments one client packet may announce.
    std::size_t max_attachments = 10;

    // Events per second per connection, with bursts up to `event_burst`
    // (0: same as the rate). A rate of 0 turns the limit off.
    double event_rate = 0;
    double event_burst = 0;
    RateLimitAction rate_limit_action = RateLimitAction::drop;

    // Browser origins allowed (see OriginPolicy). Requests without an Origin
    // header come from non-browser clients and are always allowed; any other
    // engine request from an origin not listed is refused with 403.
    std::vector<std::string> allowed_origins;

    // Both set: the server speaks TLS only.
    std::string tls_cert_file;  // PEM certificate chain
    std::string tls_key_file;   // PEM private key

    // Reverse proxies (addresses or networks, e.g. "10.0.0.0/8") whose word
    // on the client's address is believed: their X-Forwarded-For header,
    // and with `proxy_protocol` the PROXY header they open a connection
    // with (required from them then; other peers send none).
    std::vector<std::string> trusted_proxies;
    bool proxy_protocol = false;
    // Engine.IO sessions at once; handshakes beyond it are refused with
    // 503. 0: no limit.
    std::size_t max_sessions = 0;
    // Unset: warnings and errors as lines on stderr.
    NoticeFn on_notice;

    HttpHandler http_handler;
    // Told of an exception thrown by an Application callback or the HTTP
    // handler (the connection concerned is closed, or the request answered
    // 500). Unset: one line on stderr.
    std::function<void(const std::exception&)> on_application_error;
    // Rooms; a LocalAdapter when not set.
    std::shared_ptr<Adapter> adapter;
    IoBackend io_backend = IoBackend::automatic;
    // On an IoPool: a WebSocket connection joining a room moves to the
    // event loop its room's members gather on (adapter.hpp), so what is
    // sent to the room leaves from one thread, waking no other.
    bool gather_rooms = true;
};

struct ServerStats {
    uint64_t sessions_open = 0;     // Engine.IO sessions
    uint64_t connections_open = 0;  // Socket.IO connections, of every namespace
    uint64_t connections_total = 0;
    uint64_t packets_in = 0;   // Engine.IO packets received
    uint64_t packets_out = 0;  // Engine.IO packets queued for sending
    uint64_t events_in = 0;    // well-formed client events
    uint64_t events_rate_limited = 0;
    uint64_t protocol_errors = 0;     // connections closed for a malformed packet
    uint64_t application_errors = 0;  // exceptions out of application callbacks
    uint64_t accept_failures = 0;     // accept() failed, mostly for want of descriptors
    uint64_t sessions_refused = 0;    // handshakes refused at max_sessions
    uint64_t origins_refused = 0;     // engine requests refused for their Origin
    uint64_t sessions_moved = 0;      // to the loop of their room (gather_rooms)
};

class ServerCore;

class Server {
public:
    // Binds and starts accepting at once; throws std::system_error when the
    // address cannot be bound, std::runtime_error for an unusable TLS setup
    // or a bad engine path. `application` must outlive the io_context's run.
    Server(boost::asio::io_context& io, ServerOptions options, Application& application);
    // The same with one event loop per thread: each connection, with its
    // session, stays on one loop of `pool`; the listener runs on its main().
    Server(IoPool& pool, ServerOptions options, Application& application);
    // Engine.IO only: the sessions at `options.path` go to `application`.
    Server(boost::asio::io_context& io, ServerOptions options, EngineApplication& application);
    Server(IoPool& pool, ServerOptions options, EngineApplication& application);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    Adapter& adapter();
    ServerStats stats() const;
    // The backend chosen at start: io_uring or epoll.
    IoBackend io_backend() const;

    // Reads the TLS certificate and key files again: connections accepted
    // from now on use the new pair, open ones keep theirs. On failure
    // (TlsSetupError, naming the file and the cause) the old pair stays.
    // Thread-safe; does nothing for a server without TLS.
    void reload_tls();

    // Graceful stop, callable from any thread: refuses new sessions (503),
    // ends every session with its close packets, then closes the listener
    // and the idle HTTP connections, and calls `on_stopped` once all are gone
    // (forcibly after `grace`). The listener stays open only while sessions
    // end, so a polling client can fetch its close packet. After that the
    // server holds no work on the io_context, so run() can return. A later
    // call only adds its `on_stopped`.
    void stop(std::function<void()> on_stopped = {}, std::chrono::milliseconds grace = std::chrono::milliseconds{3000});

private:
    std::shared_ptr<ServerCore> core_;
};

}  // namespace kelvarin::sio
