// kelvarin-relay: the chat relay on the Socket.IO server. Parses the flags,
// opens the store, serves until SIGTERM or SIGINT, then stops accepting,
// closes every session, flushes the store and exits 0.
#include <algorithm>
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

#include "cluster/node.hpp"
#include "cluster/secret.hpp"
#include "command_line.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "operator_endpoints.hpp"
#include "relay.hpp"
#include "sio/cpu_budget.hpp"
#include "sio/server.hpp"
#include "sqlite_store.hpp"

namespace asio = boost::asio;
using namespace kelvarin;

namespace {

std::unique_ptr<relay::Store> open_store(const relay::RelayConfig& config) {
    if (config.store == "memory") return std::make_unique<relay::MemoryStore>();
    return std::make_unique<relay::SqliteStore>(config.data_dir);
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

    std::unique_ptr<relay::Store> store;
    try {
        store = open_store(config);
    } catch (const relay::StoreError& e) {
        relay::log_line(std::string("kelvarin-relay: cannot open the store: ") + e.what());
        return 1;
    }
    relay::Relay chat(*store, relay_options(config));

    relay::cluster::NodeOptions node_options;
    if (config.node_id != 0) {
        try {
            node_options.secret = relay::cluster::load_secret(config.cluster_secret_file,
                                                              std::getenv(relay::cluster::kSecretEnvironment));
        } catch (const std::runtime_error& e) {
            relay::log_line(std::string("kelvarin-relay: ") + e.what());
            return 2;
        }
        node_options.id = config.node_id;
        if (config.node_listen) node_options.listen = relay::cluster::NodeAddress{config.node_listen->host,
                                                                                   config.node_listen->port};
        for (const auto& peer : config.node_peers)
            node_options.peers.push_back(relay::cluster::PeerNode{peer.id, {peer.address.host, peer.address.port}});
    }

    std::atomic<bool> accepting{true};
    // Declared before the server, so it outlives everything the server put on it.
    const unsigned threads = config.threads ? config.threads : sio::usable_cpus();
    sio::IoPool loops(threads, config.busy_poll);
    asio::io_context& io = loops.main();
    std::unique_ptr<sio::Server> server;
    std::unique_ptr<relay::cluster::ClusterNode> node;
    if (config.node_id != 0) {
        try {
            node_options.link_loop = [&loops]() -> asio::io_context& { return loops.next(); };
            node = std::make_unique<relay::cluster::ClusterNode>(io, std::move(node_options), chat);
        } catch (const std::exception& e) {
            relay::log_line("kelvarin-relay: cannot listen for node links on " + config.node_listen->host + ":" +
                            std::to_string(config.node_listen->port) + ": " + e.what());
            return 1;
        }
        chat.attach_peers(node.get());
    }
    // Requests reach these only once the server below runs.
    const relay::OperatorEndpoints endpoints(
        [&chat, &server, &node] {
            return chat.metrics_text() + engine_metrics(server->stats()) + (node ? node->metrics_text() : "");
        },
        [&accepting] { return accepting.load(); });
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
        // Members leave (and other nodes hear of it) before the links close;
        // then the loops may run out.
        server->stop([&node, &loops] {
            if (node) node->stop();
            loops.release();
        });
    });

    relay::log_line("kelvarin-relay: " +
                    (config.store == "memory" ? std::string("memory store") : "store in " + config.data_dir.string()) +
                    ", " + std::to_string(threads) + " threads");
    std::cerr << "listening on " << show_endpoint(server->local_endpoint()) << std::endl;
    if (node) {
        const auto links = node->local_endpoint();
        relay::log_line("kelvarin-relay: cluster node " + std::to_string(config.node_id) +
                        (links ? ", node links on " + show_endpoint(*links) : std::string(", dialling only")));
        node->start();
    }

    loops.run();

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
