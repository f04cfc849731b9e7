// kelvarin-relay: the chat relay on the Socket.IO server. Parses the flags,
// opens the store, serves until SIGTERM or SIGINT, then stops accepting,
// closes every session, flushes the store and exits 0.
#include <algorithm>
#include <fstream>
#include <cstdint>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "command_line.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "operator_endpoints.hpp"
#include "app/redis/cluster.hpp"
#include "app/redis/store.hpp"
#include "relay.hpp"
#include "sio/cpu_budget.hpp"
#include "sio/server.hpp"
#include "sqlite_store.hpp"

namespace asio = boost::asio;
using namespace kelvarin;

namespace {

std::unique_ptr<relay::Store> open_store(const relay::RelayConfig& config, relay::redis::Cluster* cluster) {
    if (cluster) return std::make_unique<relay::redis::RedisStore>(cluster->commands());
    if (config.store == "memory") return std::make_unique<relay::MemoryStore>();
    return std::make_unique<relay::SqliteStore>(config.data_dir);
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
    return o;
}

// Purges idle rooms now and then: often enough that a room lasts little
// longer than the idle time, never more than once a minute.
class PurgeTimer {
public:
    PurgeTimer(asio::io_context& io, relay::Relay& relay, std::chrono::seconds idle)
        : timer_(io), relay_(relay),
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
            relay_.purge_idle_rooms();
            schedule();
        });
    }
    asio::steady_timer timer_;
    relay::Relay& relay_;
    std::chrono::seconds period_;
    std::atomic<bool> stopped_{false};
};

// The transport's own counters, beside the relay's.
std::string engine_metrics(const sio::ServerStats& stats) {
    std::string out;
    const auto metric = [&out](const char* name, const char* type, const char* help, std::uint64_t value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
               std::to_string(value) + "\n";
    };
    metric("kelvarin_relay_engine_sessions", "gauge", "Engine.IO sessions open now.", stats.sessions_open);
    metric("kelvarin_relay_engine_packets_in_total", "counter", "Engine.IO packets received.", stats.packets_in);
    metric("kelvarin_relay_engine_packets_out_total", "counter", "Engine.IO packets queued for sending.",
           stats.packets_out);
    metric("kelvarin_relay_protocol_errors_total", "counter", "Connections closed for a malformed packet.",
           stats.protocol_errors);
    return out;
}

std::string show_endpoint(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
    const char* state_directory = std::getenv("STATE_DIRECTORY");
    auto parsed = relay::parse_command_line(argc, argv, state_directory ? state_directory : "");
    if (const auto* early = std::get_if<relay::EarlyExit>(&parsed)) {
        (early->status == 0 ? std::cout : std::cerr) << early->text << std::flush;
        return early->status;
    }
    const auto& config = std::get<relay::RelayConfig>(parsed);

    // Cluster mode: Redis holds the rooms, and carries events between nodes.
    std::unique_ptr<relay::redis::Cluster> cluster;
    if (config.store == "redis") {
        relay::redis::ClusterOptions cluster_options;
        try {
            cluster_options.endpoint = relay::redis::parse_url(config.redis_url);
            if (!config.redis_password_file.empty())
                cluster_options.password = read_password_file(config.redis_password_file);
        } catch (const std::exception& e) {
            relay::log_line(std::string("kelvarin-relay: ") + e.what());
            return 2;
        }
        cluster = std::make_unique<relay::redis::Cluster>(std::move(cluster_options));
    }
    std::unique_ptr<relay::Store> store;
    try {
        store = open_store(config, cluster.get());
    } catch (const relay::StoreError& e) {
        relay::log_line(std::string("kelvarin-relay: cannot open the store: ") + e.what());
        return 1;
    }
    relay::Relay chat(*store, relay_options(config));
    if (cluster) chat.attach_cluster(cluster.get());

    std::atomic<bool> accepting{true};
    // Declared before the server, so it outlives everything the server put on it.
    const unsigned threads = config.threads ? config.threads : sio::usable_cpus();
    sio::IoPool loops(threads, config.busy_poll);
    asio::io_context& io = loops.main();
    std::unique_ptr<sio::Server> server;
    // Requests reach these only once the server below runs. A node that
    // cannot reach Redis is not healthy: it refuses every message.
    const auto* redis_store = dynamic_cast<const relay::redis::RedisStore*>(store.get());
    const relay::OperatorEndpoints endpoints(
        [&chat, &server, &cluster, redis_store] {
            return chat.metrics_text() + engine_metrics(server->stats()) +
                   (cluster ? cluster->metrics_text(redis_store ? redis_store->published() : 0) : "");
        },
        [&accepting, &cluster] { return accepting.load() && (!cluster || cluster->up()); });
    auto options = server_options(config);
    options.http_handler = [&endpoints](const sio::HttpRequest& request) -> std::optional<sio::HttpResponse> {
        auto answer = endpoints.answer(request.method, request.target);
        if (!answer) return std::nullopt;
        return sio::HttpResponse{static_cast<unsigned>(answer->status), std::move(answer->content_type),
                                 request.method == "HEAD" ? std::string() : std::move(answer->body), {}};
    };

    try {
        server = std::make_unique<sio::Server>(loops, std::move(options), chat);
    } catch (const std::exception& e) {
        relay::log_line("kelvarin-relay: cannot listen on " + config.listen.host + ":" +
                        std::to_string(config.listen.port) + ": " + e.what());
        return 1;
    }
    PurgeTimer purge(io, chat, config.idle_purge);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        relay::log_line("kelvarin-relay: stopping");
        accepting = false;
        purge.cancel();
        // Members leave (and other nodes hear of it); then the loops may run out.
        server->stop([&loops] { loops.release(); });
    });

    const std::string where = config.store == "memory" ? std::string("memory store")
                              : cluster ? "store in Redis, cluster node " + cluster->node_id()
                                        : "store in " + config.data_dir.string();
    relay::log_line("kelvarin-relay: " + where + ", " + std::to_string(threads) + " threads");
    std::cerr << "listening on " << show_endpoint(server->local_endpoint()) << std::endl;
    // After that line, which the cluster's log lines must not break into.
    // Until Redis answers, the node refuses joins and messages and says so
    // on /healthz.
    if (cluster) cluster->start();
    loops.run();
    // Members have left (and the others heard of it); now the lease goes.
    if (cluster) cluster->stop();

    int status = 0;
    try {
        store->flush();
    } catch (const relay::StoreError& e) {
        relay::log_line(std::string("kelvarin-relay: cannot flush the store: ") + e.what());
        status = 1;
    }
    relay::log_line("kelvarin-relay: stopped");
    return status;
}
