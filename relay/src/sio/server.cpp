/*
 * Accepts connections, keeps the table of sessions and the list of open connections, and winds
 * both down on a stop. An accepted socket goes, by way of the PROXY reader if its peer is a
 * trusted proxy, to an HTTP connection over TLS or plain TCP; sessions are created and looked up
 * here by id and route. A stop moves one way: sessions are closed, then with the last one gone the
 * acceptor and connections shut, and with the last connection gone the callbacks run. mutex_
 * guards the tables and the stop's progress and is released before sessions, connections or
 * callbacks are called. Server is a thin front that owns a shared ServerCore.
 */
#include "server.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "engine_session.hpp"
#include "engine_socket.hpp"
#include "server_core.hpp"
#include "sio_socket.hpp"
#include "tls_context.hpp"
#include "transport.hpp"
#include "uring_writer.hpp"

namespace kelvarin::sio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Builds the route table with the main application at index 0; a route's index is the number its
// sessions carry. A bad or repeated path throws, which fails the construction of the server.
std::vector<EngineRoute> routes_of(const ServerOptions& options, EngineRoute main) {
    const auto check = [](const std::string& path) {
        if (path.empty() || path[0] != '/') throw std::runtime_error("an engine path begins with /: " + path);
    };
    main.path = options.path;
    check(main.path);
    std::vector<EngineRoute> routes{std::move(main)};
    for (const auto& extra : options.engine_paths) {
        check(extra.path);
        if (!extra.application) throw std::runtime_error("no application for engine path " + extra.path);
        for (const auto& r : routes)
            if (r.path == extra.path) throw std::runtime_error("engine path served twice: " + extra.path);
        routes.push_back(EngineRoute{extra.path, nullptr, extra.application});
    }
    return routes;
}

// io_uring where asked for (or allowed) and usable, judged on the main
// loop's ring; the other loops open theirs with their first connection.
IoBackend choose_io_backend(const ServerCore& core) {
    const IoBackend wanted = core.options.io_backend;
    if (wanted == IoBackend::epoll) return IoBackend::epoll;
    // Stays empty as long as nothing rules io_uring out. The ring is opened only after the two
    // cheaper checks pass, and open() gives its own reason if it fails.
    std::string why;
    if (!core.pool)
        why = "the server's event loops are shared by several threads";
    else if (core.tls_enabled)
        why = "TLS connections write through Asio";
    else
        why = asio::use_service<UringWriter>(core.io).open();
    if (why.empty()) return IoBackend::io_uring;
    // An explicit request for io_uring fails loudly; the automatic choice falls back to epoll with
    // a notice.
    if (wanted == IoBackend::io_uring) throw IoBackendError("io_uring cannot be used: " + why);
    core.notice(NoticeLevel::info, "writing to sockets with epoll, not io_uring: " + why);
    return IoBackend::epoll;
}

}  // namespace

// The return after the switch covers a value that is none of the enumerators.
const char* io_backend_name(IoBackend backend) {
    switch (backend) {
        case IoBackend::automatic: return "auto";
        case IoBackend::io_uring: return "io_uring";
        case IoBackend::epoll: return "epoll";
    }
    return "epoll";
}

// choose_io_backend() receives a core still under construction and reads options, pool and
// tls_enabled, so these must be declared before io_backend: members are initialised in the order
// of their declaration, not of this list. The same holds for options, which routes, adapter,
// origins and proxies are built from. Either TLS file alone is enough to turn TLS on.
ServerCore::ServerCore(asio::io_context& io_context, ServerOptions opts, EngineRoute main, IoPool* io_pool)
    : io(io_context),
      pool(io_pool),
      options(std::move(opts)),
      routes(routes_of(options, std::move(main))),
      adapter(options.adapter ? options.adapter : std::make_shared<LocalAdapter>()),
      origins(options.allowed_origins),
      proxies(options.trusted_proxies),
      tls_enabled(!options.tls_cert_file.empty() || !options.tls_key_file.empty()),
      io_backend(choose_io_backend(*this)),
      acceptor_(asio::make_strand(io_context)) {
    if (tls_enabled) {
        tls_ = load_tls_context(options.tls_cert_file, options.tls_key_file);
        // Keeps a reference to each context loaded, so replacing tls_ on a reload does not destroy
        // one that a connection was given by reference.
        tls_generations_.push_back(tls_);
    }
}

// Hands out a shared pointer copied under the lock, so the caller's context outlasts a reload that
// happens meanwhile.
std::shared_ptr<asio::ssl::context> ServerCore::tls_context() const {
    std::lock_guard lock(tls_mutex_);
    return tls_;
}

void ServerCore::reload_tls() {
    if (!tls_enabled) return;
    // Loaded before the lock is taken, so new connections do not wait for the files, and if
    // loading throws the current context stays in use. Connections already open keep the context
    // they began with.
    auto fresh = load_tls_context(options.tls_cert_file, options.tls_key_file);
    std::lock_guard lock(tls_mutex_);
    tls_ = fresh;
    tls_generations_.push_back(std::move(fresh));
}

// A handler gets notices of every level; without one, only warnings and above reach stderr. The
// comparison relies on the levels being declared in rising order.
void ServerCore::notice(NoticeLevel level, const std::string& text) const {
    if (options.on_notice) return options.on_notice(level, text);
    if (level >= NoticeLevel::warning) std::cerr << "sio: " << text << std::endl;
}

// True tells the caller to turn the client away. A limit of 0 means no limit; with a limit of 100,
// the refusals begin once 100 sessions are open.
bool ServerCore::refuse_new_session() {
    if (options.max_sessions == 0 || counters.sessions_open.load() < options.max_sessions) return false;
    counters.sessions_refused++;
    // The number includes this refusal, so 1 means none went unreported since the last notice.
    if (const auto times = session_limit_notices_.occurred())
        notice(NoticeLevel::warning, "connection limit of " + std::to_string(options.max_sessions) +
                                         " reached: refusing new clients (" + std::to_string(*times) +
                                         (*times == 1 ? " refusal)" : " refusals since the last notice)"));
    return true;
}

// Only counts and reports; turning the request away is up to the caller.
void ServerCore::origin_refused(const std::string& client) {
    counters.origins_refused++;
    // The Origin itself is the client's text and stays out of the log.
    if (const auto times = origin_notices_.occurred())
        notice(NoticeLevel::info, "refused a browser request from " + client + ": its Origin is not allowed (" +
                                      std::to_string(*times) +
                                      (*times == 1 ? " refusal)" : " refusals since the last notice)"));
}

// Throws if the address does not parse or cannot be bound. The socket options come before bind()
// because that is when the system looks at them.
void ServerCore::listen() {
    const tcp::endpoint endpoint(asio::ip::make_address(options.listen_host), options.listen_port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    if (options.reuse_port) acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    accept();
}

// With a listen port of 0 this tells which port the system picked. If the acceptor is not open,
// the error is dropped and a default endpoint comes back.
tcp::endpoint ServerCore::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

// Keeps one accept pending at a time. Each new socket gets a strand of its own on the loop chosen
// for it, while the handler runs on the acceptor's strand.
void ServerCore::accept() {
    acceptor_.async_accept(
        asio::make_strand(next_connection_context()),
        [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the loop. The is_open() check catches an accept that had
            // already completed when the close came.
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
            // While stopping, polling clients still reach their closing sessions
            // (a browser may open a new connection for its last GET); new
            // handshakes get 503. Once the sessions are gone nothing is taken.
            if (!ec && !self->drained()) {
                boost::system::error_code addr_ec;
                auto remote = socket.remote_endpoint(addr_ec);
                std::string address = addr_ec ? std::string() : remote.address().to_string();
                socket.set_option(tcp::no_delay(true), addr_ec);
                // Only a listed proxy is expected to send the header. For other peers the
                // connection starts as it is, with the peer's own address as the client's.
                if (self->options.proxy_protocol && !addr_ec && self->proxies.trusts(remote.address()))
                    self->read_proxy_header(std::move(socket), std::move(address));
                else
                    self->start_connection(std::move(socket), std::move(address));
            }
            // A socket not handed on, because the server has drained, closes when it goes out of
            // scope here.
            if (!ec) {
                self->accept();
                return;
            }
            self->on_accept_failure(ec);
        });
}

void ServerCore::on_accept_failure(const boost::system::error_code& ec) {
    counters.accept_failures++;
    if (const auto times = accept_failure_notices_.occurred())
        notice(NoticeLevel::warning, "cannot accept connections: " + ec.message() + " (" + std::to_string(*times) +
                                         (*times == 1 ? " time" : " times since the last notice") +
                                         "); serving the open ones and retrying");
    // Out of descriptors and the like: the pending connection stays in the
    // backlog, so accepting again at once would spin a core until a
    // descriptor frees up. Pause briefly; the peers wait or retry.
    auto pause = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
    // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled, on
    // return. If the acceptor closes during the pause, the next accept fails and the is_open()
    // check there ends the loop.
    pause->async_wait([self = shared_from_this(), pause](boost::system::error_code) { self->accept(); });
}

void ServerCore::start_connection(tcp::socket socket, std::string client) {
    if (tls_enabled) {
        // The stream takes the context by reference, so a local pointer holds it while the stream
        // is built.
        const auto context = tls_context();
        std::make_shared<HttpConnection<TlsStream>>(
            shared_from_this(), TlsStream(beast::tcp_stream(std::move(socket)), *context), std::move(client))
            ->run();
    } else {
        std::make_shared<HttpConnection<PlainStream>>(shared_from_this(), beast::tcp_stream(std::move(socket)),
                                                      std::move(client))
            ->run();
    }
}

// The error ends here: it is reported and not thrown on.
void ServerCore::report_application_error(const std::exception& error) const {
    if (options.on_application_error) {
        options.on_application_error(error);
        return;
    }
    std::cerr << "sio: application callback failed: " << error.what() << std::endl;
}

// 15 random bytes are 120 bits, which make exactly 20 characters of 6 bits, with no padding.
std::string ServerCore::random_id() {
    unsigned char bytes[15];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    static constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string id;
    id.reserve(20);
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        // Three bytes become one 24-bit number, read six bits at a time from the top: 0, 0, 1
        // gives "AAAB".
        const uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) id += kUrlSafe[(n >> shift) & 63];
    }
    return id;
}

// A route path ending in a slash also answers without it: "/x/" serves "/x". The size check keeps
// a route of "/" from matching an empty path. The result is an index into routes.
std::optional<std::size_t> ServerCore::route_for(std::string_view request_path) const {
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const std::string_view path = routes[i].path;
        if (request_path == path ||
            (path.size() > 1 && path.back() == '/' && request_path == path.substr(0, path.size() - 1)))
            return i;
    }
    return std::nullopt;
}

std::shared_ptr<EngineSession> ServerCore::create_session(std::size_t route, const std::string& remote_address,
                                                          bool websocket, const EngineSession::Strand* strand) {
    auto session =
        std::make_shared<EngineSession>(shared_from_this(), random_id(), remote_address, websocket, strand, route);
    // A route carries one kind of application, either sio or engine, and the listener is made to
    // match.
    const auto& r = routes.at(route);
    if (r.sio)
        session->set_listener(std::make_unique<SioSocket>(*session, *r.sio));
    else
        session->set_listener(std::make_unique<EngineSocket>(*session, *r.engine));
    // The session enters the table only once its listener is set, so find_session() cannot return
    // one without.
    std::lock_guard lock(mutex_);
    sessions_.emplace(session->sid(), session);
    return session;
}

// An id used on another route's path counts as unknown, so a session is reachable only through the
// route that created it. The returned pointer keeps the session alive after a removal.
std::shared_ptr<EngineSession> ServerCore::find_session(const std::string& sid, std::size_t route) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second->route() != route) return nullptr;
    return it->second;
}

void ServerCore::remove_session(std::string_view sid) {
    std::shared_ptr<EngineSession> removed;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(sid);
        if (it == sessions_.end()) return;
        // Keeps the session alive past the erase, so `sid` can still be read below even if it
        // views the session's own string.
        removed = std::move(it->second);
        sessions_.erase(it);
        // Ids are remembered only during a stop, so that retired() can tell a session that ended
        // in it from one never known.
        if (stopping()) retired_.emplace(sid);
    }
    // Done after the lock is released, because both calls take mutex_. The last session to go
    // starts the drain, and the stop completes here if no connection is left either.
    if (stopping()) {
        drain_if_idle();
        check_stopped();
    }
}

// Puts the connection at the head of a linked list threaded through the connections themselves.
// The list owns nothing, so a connection must be untracked before its memory goes. Tracking it
// twice has no effect.
void ServerCore::track(Stoppable& c) {
    std::lock_guard lock(mutex_);
    if (c.tracked_) return;
    c.tracked_ = true;
    c.prev_ = nullptr;
    c.next_ = connections_;
    if (connections_) connections_->prev_ = &c;
    connections_ = &c;
}

// Unlinks in constant time: taking B out of A, B, C joins A to C, and taking out the head moves
// connections_ to the next. A second call returns early.
void ServerCore::untrack(Stoppable& c) {
    {
        std::lock_guard lock(mutex_);
        if (!c.tracked_) return;
        c.tracked_ = false;
        (c.prev_ ? c.prev_->next_ : connections_) = c.next_;
        if (c.next_) c.next_->prev_ = c.prev_;
        c.prev_ = c.next_ = nullptr;
    }
    // The last connection to leave may be what a stop is waiting for.
    if (stopping()) check_stopped();
}

// Caller holds mutex_. The strong references let it release the lock before it calls into the
// connections.
std::vector<std::shared_ptr<Stoppable>> ServerCore::lock_connections_locked() {
    std::vector<std::shared_ptr<Stoppable>> out;
    // One whose last reference is gone is in its destructor, waiting for
    // the lock to untrack itself.
    for (Stoppable* c = connections_; c; c = c->next_)
        if (auto strong = c->lock()) out.push_back(std::move(strong));
    return out;
}

// May be called more than once: the first call does the work, and later ones only add a callback,
// or run it at once if the stop is over. With no sessions and no connections the callback runs
// before this returns.
void ServerCore::stop(std::function<void()> on_stopped, std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<EngineSession>> sessions;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            // Already stopping: this caller hears of the end as well.
            if (!stopped_) {
                if (on_stopped) on_stopped_.push_back(std::move(on_stopped));
                return;
            }
            lock.unlock();
            if (on_stopped) on_stopped();
            return;
        }
        stopping_ = true;
        if (on_stopped) on_stopped_.push_back(std::move(on_stopped));
        // Copied so that closing happens without the lock: remove_session() takes mutex_ and
        // erases from this table.
        for (auto& [sid, s] : sessions_) sessions.push_back(s);
        // Past the grace period whatever is left is closed hard.
        stop_timer_.emplace(io);
        stop_timer_->expires_after(grace);
        stop_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Cancelled by check_stopped(): everything ended within the grace period.
            if (ec) return;
            std::vector<std::shared_ptr<Stoppable>> rest;
            std::vector<std::shared_ptr<EngineSession>> left;
            {
                std::lock_guard held(self->mutex_);
                rest = self->lock_connections_locked();
                for (auto& [sid, s] : self->sessions_) left.push_back(s);
            }
            for (auto& c : rest) c->shutdown(true);
            for (auto& s : left) s->abandon();
        });
    }
    for (auto& s : sessions) s->close("server shutting down", true);
    // Idle keep-alive connections stay open until the sessions are gone: a
    // polling client fetches its close packet on one of them, and would see
    // a transport error if it had been closed under it.
    drain_if_idle();
    check_stopped();
}

// Moves a stop from closing sessions to closing connections. It acts only once, when the session
// table is empty, and drained_ changes under the lock so that just one of several callers goes on.
void ServerCore::drain_if_idle() {
    std::vector<std::shared_ptr<Stoppable>> connections;
    {
        std::lock_guard lock(mutex_);
        if (drained_ || !sessions_.empty()) return;
        drained_ = true;
        connections = lock_connections_locked();
    }
    // The accept loop uses the acceptor on its strand, so the close is posted there and not made
    // from the calling thread.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    for (auto& c : connections) c->shutdown(false);
}

bool ServerCore::retired(const std::string& sid) const {
    std::lock_guard lock(mutex_);
    return retired_.contains(sid);
}

bool ServerCore::drained() const {
    std::lock_guard lock(mutex_);
    return drained_;
}

// Ends the stop once neither sessions nor connections remain. It is called whenever one of them
// goes; stopped_ and the swap ensure that each callback runs once, outside the lock, so a callback
// may itself call stop().
void ServerCore::check_stopped() {
    std::vector<std::function<void()>> done;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || !sessions_.empty() || connections_) return;
        stopped_ = true;
        done.swap(on_stopped_);
        // Nothing is left for the grace timer to close, and its pending handler would keep the
        // core alive until it ran out.
        if (stop_timer_) stop_timer_->cancel();
    }
    for (auto& f : done) f();
}

// Listening is a separate step after construction because the accept handler takes a shared
// pointer to the core, which does not exist until make_shared returns. The route stores only the
// application's address, so the application must outlive the core.
Server::Server(asio::io_context& io, ServerOptions options, Application& application)
    : core_(std::make_shared<ServerCore>(io, std::move(options), EngineRoute{{}, &application, nullptr})) {
    core_->listen();
}

// The acceptor runs on the pool's main loop; passing the pool as well is what makes io_uring
// possible.
Server::Server(IoPool& pool, ServerOptions options, Application& application)
    : core_(std::make_shared<ServerCore>(pool.main(), std::move(options), EngineRoute{{}, &application, nullptr},
                                         &pool)) {
    core_->listen();
}

Server::Server(asio::io_context& io, ServerOptions options, EngineApplication& application)
    : core_(std::make_shared<ServerCore>(io, std::move(options), EngineRoute{{}, nullptr, &application})) {
    core_->listen();
}

Server::Server(IoPool& pool, ServerOptions options, EngineApplication& application)
    : core_(std::make_shared<ServerCore>(pool.main(), std::move(options), EngineRoute{{}, nullptr, &application},
                                         &pool)) {
    core_->listen();
}

// Does not stop the server: the pending accept holds the core, which goes on serving until stop()
// is called.
Server::~Server() = default;

tcp::endpoint Server::local_endpoint() const { return core_->local_endpoint(); }

Adapter& Server::adapter() { return *core_->adapter; }

// Each counter is read on its own, so under load the figures can come from slightly different
// moments.
ServerStats Server::stats() const {
    const auto& c = core_->counters;
    ServerStats s;
    s.sessions_open = c.sessions_open;
    s.connections_open = c.connections_open;
    s.connections_total = c.connections_total;
    s.packets_in = c.packets_in;
    s.packets_out = c.packets_out;
    s.events_in = c.events_in;
    s.events_rate_limited = c.events_rate_limited;
    s.protocol_errors = c.protocol_errors;
    s.application_errors = c.application_errors;
    s.accept_failures = c.accept_failures;
    s.sessions_refused = c.sessions_refused;
    s.origins_refused = c.origins_refused;
    s.sessions_moved = c.sessions_moved;
    return s;
}

// The backend settled on at construction, so io_uring or epoll but never automatic.
IoBackend Server::io_backend() const { return core_->io_backend; }

void Server::reload_tls() { core_->reload_tls(); }

void Server::stop(std::function<void()> on_stopped, std::chrono::milliseconds grace) {
    core_->stop(std::move(on_stopped), grace);
}

}  // namespace kelvarin::sio
