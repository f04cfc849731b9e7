// An echo Socket.IO server on the library: every event comes back to its
// sender unchanged (binary included), acknowledgements answer with the
// event's arguments. A few events exercise the rest of the library:
//   "join" (room)            puts the sender in a room
//   "to_room" (room, ...)    sends "to_room" with the arguments to the room's others
//   "bye"                    the server disconnects the sender
//   "throw"                  the handler throws (the library closes that connection)
// Prints "listening on HOST:PORT" on stderr once it accepts; SIGINT/SIGTERM
// stop it gracefully with exit status 0.
#include <csignal>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sio/server.hpp"

namespace sio = kelvarin::sio;

namespace {

// The server's constructor takes the application, while the adapter comes from the server, so the
// adapter cannot be a constructor argument here. main hands it over through set_adapter before it
// runs any loop.
class EchoApp final : public sio::Application {
public:
    void set_adapter(sio::Adapter* adapter) { adapter_ = adapter; }

    void on_connect(const sio::ConnectionPtr&) override {}

    // The named events return early and everything else reaches the echo at the end. A "join" or
    // "to_room" without a string as its first argument is not an error: it fails the check and is
    // echoed like any other event.
    void on_event(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args) override {
        if (event == "join" && !args.empty() && args[0].is_string()) {
            // Members named by their connection: this server has no users.
            adapter_->join(args[0].get<std::string>(), connection, {connection->id(), {}, {}});
            connection->emit(sio::encode_event("joined", args));
            return;
        }
        if (event == "to_room" && !args.empty() && args[0].is_string()) {
            // The arguments are encoded whole, so receivers see the room name first, just as the
            // sender wrote it. The connection id passed along is what leaves the sender out.
            const std::string room = args[0].get<std::string>();
            // Encoded here, as its arguments may hold binary: this node's members only.
            adapter_->deliver_here(room, sio::encode_event("to_room", args), connection->id(), 0);
            return;
        }
        if (event == "throw") throw std::runtime_error("asked to fail");
        if (event == "bye") {
            connection->disconnect();
            return;
        }
        connection->emit(sio::encode_event(event, args));
    }

    // Events that ask for an acknowledgement never pass through on_event, so a "join" sent with
    // one gets its arguments back but joins no room, and "bye" does not disconnect.
    void on_event_with_ack(const sio::ConnectionPtr&, std::string_view, sio::Json args, sio::AckFn ack) override {
        ack(args);
    }

    void on_disconnect(const sio::ConnectionPtr&, std::string_view) override {}

private:
    // Null until set_adapter is called; the "join" and "to_room" branches use it without a check,
    // so it must be set before events arrive.
    sio::Adapter* adapter_ = nullptr;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "kelvarin-echo: " << why << "\n"
              << "usage: kelvarin-echo [--listen HOST:PORT] [--ping-interval MS] [--ping-timeout MS]\n"
              << "       [--connect-timeout MS] [--max-payload BYTES] [--max-queued-bytes BYTES]\n"
              << "       [--event-rate N] [--event-burst N] [--rate-limit drop|disconnect]\n"
              << "       [--allowed-origin ORIGIN ...] [--tls-cert FILE --tls-key FILE]\n"
              << "       [--io-backend auto|io_uring|epoll]\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): the flags are read before any thread starts
}

// The whole text must be used up: for "12x" stoull stops after 2 of 3 characters, and the
// exception thrown for that lands in the same catch as those for empty or too large numbers. usage
// never returns, so no value is needed after it.
unsigned long long number(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const auto value = std::stoull(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
        return value;
    } catch (const std::exception&) {
        usage(flag + " needs a number");
    }
}

struct EchoConfig {
    sio::ServerOptions server;
    // With --io-backend: one event loop per thread (an IoPool), as the
    // relay runs, instead of one io_context shared by every thread.
    bool loops = false;
};

// Flags are read left to right. A repeated flag overwrites the earlier value, except
// --allowed-origin, which adds to the list.
EchoConfig parse(int argc, char** argv) {
    EchoConfig config;
    sio::ServerOptions& o = config.server;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Moves the loop's own index on, so the value is not read again as a flag. Call it once
        // for each value a flag takes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(flag + " needs a value");
            return argv[++i];
        };
        if (flag == "--listen") {
            const std::string v = value();
            // The last colon splits host from port, as an IPv6 host has colons of its own:
            // "[::1]:3000" gives "[::1]" and "3000", and the brackets are then cut off to leave
            // "::1".
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) usage("--listen needs HOST:PORT");
            o.listen_host = v.substr(0, colon);
            if (o.listen_host.size() > 1 && o.listen_host.front() == '[')
                o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
            const auto port = number(flag, v.substr(colon + 1));
            // Checked before the cast, which would turn 65536 into 0.
            if (port > 65535) usage("port out of range");
            o.listen_port = static_cast<uint16_t>(port);
        } else if (flag == "--ping-interval") {
            o.ping_interval = std::chrono::milliseconds(number(flag, value()));
        } else if (flag == "--ping-timeout") {
            o.ping_timeout = std::chrono::milliseconds(number(flag, value()));
        } else if (flag == "--connect-timeout") {
            o.connect_timeout = std::chrono::milliseconds(number(flag, value()));
        } else if (flag == "--max-payload") {
            o.max_payload = number(flag, value());
        } else if (flag == "--max-queued-bytes") {
            o.max_queued_bytes = number(flag, value());
        } else if (flag == "--event-rate") {
            o.event_rate = static_cast<double>(number(flag, value()));
        } else if (flag == "--event-burst") {
            o.event_burst = static_cast<double>(number(flag, value()));
        } else if (flag == "--rate-limit") {
            const std::string v = value();
            if (v == "drop")
                o.rate_limit_action = sio::RateLimitAction::drop;
            else if (v == "disconnect")
                o.rate_limit_action = sio::RateLimitAction::disconnect;
            else
                usage("--rate-limit is drop or disconnect");
        } else if (flag == "--allowed-origin") {
            o.allowed_origins.push_back(value());
        } else if (flag == "--tls-cert") {
            o.tls_cert_file = value();
        } else if (flag == "--tls-key") {
            o.tls_key_file = value();
        } else if (flag == "--io-backend") {
            const std::string v = value();
            if (v == "auto")
                o.io_backend = sio::IoBackend::automatic;
            else if (v == "io_uring")
                o.io_backend = sio::IoBackend::io_uring;
            else if (v == "epoll")
                o.io_backend = sio::IoBackend::epoll;
            else
                usage("--io-backend is auto, io_uring or epoll");
            // Set for "auto" too, so naming the default backend still differs from leaving the
            // flag out: it switches to one loop per thread.
            config.loops = true;
        } else {
            usage("unknown option " + flag);
        }
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    auto config = parse(argc, argv);
    auto& options = config.server;
    // Answers only GET /healthz; for any other request it returns no response of its own.
    options.http_handler = [](const sio::HttpRequest& request) -> std::optional<sio::HttpResponse> {
        if (request.method == "GET" && request.path == "/healthz")
            return sio::HttpResponse{200, "text/plain", "ok\n", {}};
        return std::nullopt;
    };

    // hardware_concurrency may return 0 when the count is unknown, so at least one thread is asked
    // for.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Exactly one of these two is filled. Both are declared before the application and the server,
    // so they are destroyed after them, and the server never outlives the loop it runs on.
    std::unique_ptr<sio::IoPool> loops;
    std::unique_ptr<boost::asio::io_context> shared;
    if (config.loops)
        loops = std::make_unique<sio::IoPool>(threads);
    else
        shared = std::make_unique<boost::asio::io_context>();
    boost::asio::io_context& io = loops ? loops->main() : *shared;
    EchoApp app;
    std::unique_ptr<sio::Server> server;
    try {
        // The options are moved away here, so whatever is needed later, such as the address or the
        // backend, is asked of the server. A constructor that throws ends the program with status
        // 1.
        server = loops ? std::make_unique<sio::Server>(*loops, std::move(options), app)
                       : std::make_unique<sio::Server>(io, std::move(options), app);
    } catch (const std::exception& e) {
        std::cerr << "kelvarin-echo: " << e.what() << "\n";
        return 1;
    }
    app.set_adapter(&server->adapter());
    // The handler first: a caller may signal as soon as it reads the line.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // An error code means the wait was cancelled, not that a signal came. The callback given to
    // stop releases the pool, so that loops->run() below can return; with the shared io_context
    // there is nothing to release.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        server->stop([&loops] {
            if (loops) loops->release();
        });
    });
    // The server's own endpoint is printed, so with port 0 the line shows the port the system
    // picked.
    const auto endpoint = server->local_endpoint();
    std::cerr << "listening on " << endpoint.address().to_string() << ":" << endpoint.port() << std::endl;

    if (loops) {
        std::cerr << "writing with " << sio::io_backend_name(server->io_backend()) << std::endl;
        loops->run();
        return 0;
    }
    std::vector<std::thread> pool;
    // Counting starts at 1 because the main thread runs the loop too: with 4 threads, 3 are
    // started here. Handlers of different connections may therefore run at the same time.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // Every thread must be joined before the vector goes away, as destroying a joinable
    // std::thread ends the process.
    for (auto& t : pool) t.join();
    return 0;
}
