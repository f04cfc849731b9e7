// kelvarin-relay: the chat relay on the Socket.IO server. Parses the flags,
// opens the store, serves until SIGTERM or SIGINT, then tells every client
// to leave, gives them --drain-seconds, closes what is left, flushes the
// store and exits 0. SIGHUP reads the TLS pair again.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/redis/cluster.hpp"
#include "app/redis/store.hpp"
#include "command_line.hpp"
#include "data_dir_lock.hpp"
#include "descriptor_limit.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "operator_endpoints.hpp"
#include "operator_listener.hpp"
#include "relay.hpp"
#include "sio/cpu_budget.hpp"
#include "sio/server.hpp"
#include "sio/tls_context.hpp"
#include "sqlite_store.hpp"
#include "systemd_notify.hpp"

namespace asio = boost::asio;
using namespace kelvarin;

namespace {

std::unique_ptr<relay::Store> open_store(const relay::RelayConfig& config, relay::redis::Cluster* cluster) {
    if (cluster) return std::make_unique<relay::redis::RedisStore>(cluster->commands());
    if (config.store == "memory") return std::make_unique<relay::MemoryStore>();
    return std::make_unique<relay::SqliteStore>(config.data_dir);
}

relay::LogLevel log_level_of(sio::NoticeLevel level) {
    switch (level) {
        case sio::NoticeLevel::debug: return relay::LogLevel::debug;
        case sio::NoticeLevel::info: return relay::LogLevel::info;
        case sio::NoticeLevel::warning: return relay::LogLevel::warning;
        case sio::NoticeLevel::error: break;
    }
    return relay::LogLevel::error;
}

// The password's first line; it is read here only, never printed.
std::string read_password_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the Redis password file " + file.string());
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) throw std::runtime_error("the Redis password file " + file.string() + " is empty");
    return password;
}

sio::ServerOptions server_options(const relay::RelayConfig& config) {
    sio::ServerOptions o;
    o.listen_host = config.listen.host;
    o.listen_port = config.listen.port;
    o.reuse_port = config.reuse_port;
    o.ping_interval = config.ping_interval;
    o.ping_timeout = config.ping_timeout;
    o.connect_timeout = config.connect_timeout;
    o.max_payload = config.max_payload;
    o.max_queued_bytes = config.max_queued_bytes;
    // The relay limits event rates itself, with a notice to the client.
    o.event_rate = 0;
    o.allowed_origins = config.allowed_origins;
    o.tls_cert_file = config.tls_cert.string();
    o.tls_key_file = config.tls_key.string();
    o.trusted_proxies = config.trusted_proxies;
    o.proxy_protocol = config.proxy_protocol;
    o.max_sessions = config.max_connections;
    o.io_backend = config.io_backend == "io_uring" ? sio::IoBackend::io_uring
                   : config.io_backend == "epoll"  ? sio::IoBackend::epoll
                                                   : sio::IoBackend::automatic;
    o.gather_rooms = config.room_loops == "gather";
    o.on_notice = [](sio::NoticeLevel level, const std::string& text) { relay::log(log_level_of(level), text); };
    o.on_application_error = [](const std::exception& error) {
        relay::log_error(std::string("a client's connection was closed after an internal error: ") + error.what());
    };
    return o;
}

relay::RelayOptions relay_options(const relay::RelayConfig& config) {
    relay::RelayOptions o;
    o.current_loop = [] {
        asio::io_context* loop = sio::IoPool::current();
        return loop ? asio::any_io_executor(loop->get_executor()) : asio::any_io_executor();
    };
    o.idle_purge = config.idle_purge;
    o.event_rate = config.event_rate;
    o.event_burst = config.event_burst;
    o.password_failures = config.password_failures;
    o.password_window = config.password_window;
    o.room_creations = config.room_creations;
    o.max_rooms = config.max_rooms;
    return o;
}

// Purges idle rooms now and then: often enough that a room lasts little
// longer than the idle time, never more than once a minute.
class PurgeTimer {
public:
    PurgeTimer(asio::io_context& io, relay::Relay& relay, std::chrono::seconds idle)
        : timer_(io),
          relay_(relay),
          period_(std::clamp<std::chrono::seconds>(idle / 10, std::chrono::seconds(1), std::chrono::seconds(60))) {
        schedule();
    }
    void cancel() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void schedule() {
        timer_.expires_after(period_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopped_) return;
            relay_.schedule_purge();
            schedule();
        });
    }
    asio::steady_timer timer_;
    relay::Relay& relay_;
    std::chrono::seconds period_;
    std::atomic<bool> stopped_{false};
};

// The transport's own counters, beside the relay's.
std::string engine_metrics(const sio::ServerStats& stats, sio::IoBackend backend) {
    std::string out;
    const auto metric = [&out](const char* name, const char* type, const char* help, std::uint64_t value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
               std::to_string(value) + "\n";
    };
    metric("kelvarin_relay_engine_sessions", "gauge", "Engine.IO sessions open now.", stats.sessions_open);
    metric("kelvarin_relay_engine_packets_in_total", "counter", "Engine.IO packets received.", stats.packets_in);
    metric("kelvarin_relay_engine_packets_out_total", "counter", "Engine.IO packets queued for sending.",
           stats.packets_out);
    metric("kelvarin_relay_engine_sessions_moved_total", "counter",
           "Sessions moved to the thread serving their room (--room-loops gather).", stats.sessions_moved);
    metric("kelvarin_relay_protocol_errors_total", "counter", "Connections closed for a malformed packet.",
           stats.protocol_errors);
    metric("kelvarin_relay_accept_failures_total", "counter",
           "Failed accepts of new connections, mostly for want of file descriptors.", stats.accept_failures);
    metric("kelvarin_relay_connections_refused_total", "counter", "Clients refused at --max-connections.",
           stats.sessions_refused);
    metric("kelvarin_relay_origins_refused_total", "counter", "Browser requests refused for an Origin not allowed.",
           stats.origins_refused);
    out += std::string(
               "# HELP kelvarin_relay_io_backend How frames reach plain TCP sockets.\n"
               "# TYPE kelvarin_relay_io_backend gauge\n"
               "kelvarin_relay_io_backend{backend=\"") +
           sio::io_backend_name(backend) + "\"} 1\n";
    return out;
}

std::string show_endpoint(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

std::string show_address(const relay::ListenAddress& address) {
    return (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port);
}

// Every loop makes its reactor (an epoll descriptor and two more) when a
// socket first lands on it; made now, a lack of descriptors stops the start
// instead of failing an accept later on that loop's first connection.
void prepare_loops(sio::IoPool& loops) {
    for (std::size_t i = 0; i < loops.size(); ++i) asio::ip::tcp::socket warm(loops.next());
}

// After SIGTERM: waits until the clients told to leave have gone, or the
// drain time is up, then stops the server, which closes whatever is left.
class Drain {
public:
    Drain(asio::io_context& io, relay::Relay& relay) : timer_(io), relay_(relay) {}

    void start(std::chrono::seconds drain, std::function<void(std::chrono::milliseconds left)> then) {
        deadline_ = std::chrono::steady_clock::now() + drain;
        then_ = std::move(then);
        relay_.disconnect_all();
        check();
    }

private:
    void check() {
        const auto now = std::chrono::steady_clock::now();
        if (relay_.connection_count() == 0 || now >= deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
            return then_(std::max(left, std::chrono::milliseconds(100)));
        }
        timer_.expires_after(std::chrono::milliseconds(20));
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) check();
        });
    }

    asio::steady_timer timer_;
    relay::Relay& relay_;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void(std::chrono::milliseconds)> then_;
};

// A start that cannot go on: the reason is logged where it was found, the
// exit status travels up to main.
struct StartFailed {
    int status;
};

[[noreturn]] void fail_start(int status, const std::string& message) {
    relay::log_error(message);
    throw StartFailed{status};
}

// Cluster mode: Redis holds the rooms, and carries events between nodes.
std::shared_ptr<relay::redis::Cluster> make_cluster(const relay::RelayConfig& config) {
    if (config.store != "redis") return nullptr;
    relay::redis::ClusterOptions cluster_options;
    try {
        cluster_options.endpoint = relay::redis::parse_url(config.redis_url);
        if (!config.redis_password_file.empty())
            cluster_options.password = read_password_file(config.redis_password_file);
    } catch (const std::exception& e) {
        fail_start(2, e.what());
    }
    return std::make_shared<relay::redis::Cluster>(std::move(cluster_options));
}

// The SQLite store's directory, held for the process's life; none for the others.
std::unique_ptr<relay::DataDirLock> lock_data_dir_or_fail(const relay::RelayConfig& config) {
    if (config.store != "sqlite") return nullptr;
    try {
        return std::make_unique<relay::DataDirLock>(config.data_dir);
    } catch (const relay::DataDirLockError& e) {
        fail_start(1, std::string("cannot open the store: ") + e.what());
    }
}

std::unique_ptr<relay::Store> open_store_or_fail(const relay::RelayConfig& config, relay::redis::Cluster* cluster) {
    try {
        return open_store(config, cluster);
    } catch (const relay::StoreError& e) {
        fail_start(1, std::string("cannot open the store: ") + e.what());
    }
}

std::unique_ptr<sio::IoPool> start_loops(const relay::RelayConfig& config, unsigned threads) {
    try {
        auto pool = std::make_unique<sio::IoPool>(threads, config.busy_poll);
        prepare_loops(*pool);
        return pool;
    } catch (const std::exception& e) {
        fail_start(1, "cannot start " + std::to_string(threads) + " threads: " + e.what() +
                          " (fewer --threads, or a higher open-file limit)");
    }
}

// /metrics and /healthz on the client port.
sio::HttpHandler endpoints_on_client_port(const relay::OperatorEndpoints& endpoints) {
    return [&endpoints](const sio::HttpRequest& request) -> std::optional<sio::HttpResponse> {
        auto answer = endpoints.answer(request.method, request.target);
        if (!answer) return std::nullopt;
        return sio::HttpResponse{static_cast<unsigned>(answer->status),
                                 std::move(answer->content_type),
                                 request.method == "HEAD" ? std::string() : std::move(answer->body),
                                 {}};
    };
}

std::unique_ptr<sio::Server> start_server(sio::IoPool& loops, sio::ServerOptions options, relay::Relay& chat,
                                          const relay::RelayConfig& config) {
    try {
        return std::make_unique<sio::Server>(loops, std::move(options), chat);
    } catch (const sio::TlsSetupError& e) {
        fail_start(1, std::string("cannot serve TLS: ") + e.what());
    } catch (const sio::IoBackendError& e) {
        fail_start(1, std::string("--io-backend io_uring: ") + e.what());
    } catch (const std::exception& e) {
        fail_start(1, "cannot listen on " + show_address(config.listen) + ": " + e.what());
    }
}

// With --metrics-listen, the endpoints' own listener; none without.
std::unique_ptr<relay::OperatorListener> start_metrics_listener(asio::io_context& io, const relay::RelayConfig& config,
                                                                const relay::OperatorEndpoints& endpoints) {
    if (!config.metrics_listen) return nullptr;
    try {
        return std::make_unique<relay::OperatorListener>(io, config.metrics_listen->host, config.metrics_listen->port,
                                                         endpoints);
    } catch (const std::exception& e) {
        fail_start(1, "cannot listen for metrics on " + show_address(*config.metrics_listen) + ": " + e.what());
    }
}

// SIGHUP: new connections use the TLS pair read again; on failure the old one stays.
void reload_tls(const relay::RelayConfig& config, sio::Server& server, relay::SystemdNotifier& systemd) {
    if (config.tls_cert.empty()) {
        relay::log_info("SIGHUP: nothing to reload without --tls-cert");
        return;
    }
    systemd.reloading();
    try {
        server.reload_tls();
        relay::log_info("SIGHUP: new connections use the TLS certificate and key read again from " +
                        config.tls_cert.string() + " and " + config.tls_key.string());
    } catch (const std::exception& e) {
        relay::log_error(std::string("SIGHUP: cannot reload TLS, keeping the previous pair: ") + e.what());
    }
    systemd.reloaded();
}

std::string describe_store(const relay::RelayConfig& config, const relay::redis::Cluster* cluster) {
    if (config.store == "memory") return "memory store";
    if (cluster) return "store in Redis, cluster node " + cluster->node_id();
    return "store in " + config.data_dir.string();
}

// The exit status: 1 when what the store still held could not be written.
int flush_store(relay::Store& store) {
    try {
        store.flush();
    } catch (const relay::StoreError& e) {
        relay::log_error(std::string("cannot flush the store: ") + e.what());
        return 1;
    }
    return 0;
}

// Serves until a stop signal and the drain that follows it; returns the exit status.
int serve(const relay::RelayConfig& config) {
    const auto descriptors = relay::raise_descriptor_limit();
    relay::log(descriptors.error.empty() ? relay::LogLevel::info : relay::LogLevel::warning,
               relay::describe(descriptors));

    const std::shared_ptr<relay::redis::Cluster> cluster = make_cluster(config);
    const std::unique_ptr<relay::DataDirLock> data_dir_lock = lock_data_dir_or_fail(config);
    const std::unique_ptr<relay::Store> store = open_store_or_fail(config, cluster.get());
    // The rooms' members: on this node, or (through Redis) on every node.
    const std::shared_ptr<sio::Adapter> rooms =
        cluster ? std::shared_ptr<sio::Adapter>(cluster) : std::make_shared<sio::LocalAdapter>();
    relay::Relay chat(*store, *rooms, relay_options(config));

    std::atomic<bool> accepting{true};
    // Declared before the server, so it outlives everything the server put on it.
    const unsigned threads = config.threads ? config.threads : sio::usable_cpus();
    const std::unique_ptr<sio::IoPool> pool = start_loops(config, threads);
    sio::IoPool& loops = *pool;
    asio::io_context& io = loops.main();
    std::unique_ptr<sio::Server> server;
    // Requests reach these only once the server below runs. A node that
    // cannot reach Redis, or a store that cannot write, is not healthy: it
    // refuses every message.
    const auto* redis_store = dynamic_cast<const relay::redis::RedisStore*>(store.get());
    const auto* sqlite_store = dynamic_cast<const relay::SqliteStore*>(store.get());
    const relay::OperatorEndpoints endpoints(
        [&chat, &server, &cluster, redis_store] {
            return chat.metrics_text() + engine_metrics(server->stats(), server->io_backend()) +
                   (cluster ? cluster->metrics_text(redis_store ? redis_store->published() : 0) : "");
        },
        [&accepting, &cluster, sqlite_store]() -> std::string {
            if (!accepting.load()) return "stopping";
            if (cluster && !cluster->up()) return "redis unreachable";
            if (sqlite_store && !sqlite_store->writable()) return "store cannot write";
            return {};
        });
    auto options = server_options(config);
    options.adapter = rooms;
    // With a listener of their own, the endpoints are off the client port.
    if (!config.metrics_listen) options.http_handler = endpoints_on_client_port(endpoints);
    server = start_server(loops, std::move(options), chat, config);
    const std::unique_ptr<relay::OperatorListener> metrics_listener = start_metrics_listener(io, config, endpoints);
    PurgeTimer purge(io, chat, config.idle_purge);
    relay::SystemdNotifier systemd(io);
    Drain drain(io, chat);

    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    bool stopping = false;
    std::function<void()> wait_for_signal;
    const auto stop = [&](int signal) {
        stopping = true;
        relay::log_info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": telling " +
                        std::to_string(chat.connection_count()) + " clients to leave, closing in at most " +
                        std::to_string(config.drain.count()) + " s");
        systemd.stopping();
        accepting = false;
        purge.cancel();
        drain.start(config.drain, [&](std::chrono::milliseconds left) {
            if (metrics_listener) metrics_listener->stop();
            // Members leave (and other nodes hear of it); then the loops may run out.
            server->stop(
                [&loops, &signals, &io] {
                    asio::post(io, [&signals] {
                        boost::system::error_code ignored;
                        signals.cancel(ignored);
                    });
                    loops.release();
                },
                left);
        });
    };
    wait_for_signal = [&] {
        signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            if (signal == SIGHUP)
                reload_tls(config, *server, systemd);
            else if (!stopping)
                stop(signal);
            else
                relay::log_info("already stopping");
            // Kept waiting while stopping, so a second signal does not kill
            // the relay in the middle of its stop; cancelled at the end.
            wait_for_signal();
        });
    };
    wait_for_signal();

    relay::log_info(describe_store(config, cluster.get()) + ", " + std::to_string(threads) + " threads, writing with " +
                    sio::io_backend_name(server->io_backend()));
    const std::string listening =
        "listening on " + show_endpoint(server->local_endpoint()) + (config.tls_cert.empty() ? "" : " (TLS)");
    relay::log_announcement(listening);
    if (metrics_listener)
        relay::log_announcement("metrics and health on " + show_endpoint(metrics_listener->local_endpoint()));
    // Until Redis answers, the node refuses joins and messages and says so
    // on /healthz.
    if (cluster) cluster->start();
    systemd.ready(listening);

    loops.run();
    // Members have left (and the others heard of it); now the lease goes.
    if (cluster) cluster->stop();

    const int status = flush_store(*store);
    relay::log_info("stopped");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // hiredis writes to its socket with write(): a Redis that goes away
    // mid-write must be an error on that connection, not the end of the relay.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (RLIMIT_FSIZE, systemd's LimitFSIZE=) reached by the
    // database must fail that write (EFBIG), which the store refuses as it
    // would a full disk, rather than kill the relay and drop every client.
    std::signal(SIGXFSZ, SIG_IGN);
    const char* state_directory = std::getenv("STATE_DIRECTORY");
    const char* credentials_directory = std::getenv("CREDENTIALS_DIRECTORY");
    auto parsed = relay::parse_command_line(argc, argv, state_directory ? state_directory : "",
                                            credentials_directory ? credentials_directory : "");
    if (const auto* early = std::get_if<relay::EarlyExit>(&parsed)) {
        (early->status == 0 ? std::cout : std::cerr) << early->text << std::flush;
        return early->status;
    }
    const auto& config = std::get<relay::RelayConfig>(parsed);
    relay::configure_log(config.log_level, config.log_format);
    relay::log_info("starting " + relay::version_text());
    try {
        return serve(config);
    } catch (const StartFailed& failed) {
        return failed.status;
    }
}
