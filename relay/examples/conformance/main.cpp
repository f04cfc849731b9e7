// The server the Engine.IO and Socket.IO protocols' published test suites
// talk to, on the library:
//   /engine.io/   Engine.IO only: every message goes back to its sender
//   /socket.io/   namespaces "/" and "/custom": on connecting the client gets
//                 "auth" with its CONNECT payload; "message" comes back as
//                 "message-back" with the same arguments; "message-with-ack"
//                 is acknowledged with its arguments
// Ping interval 300 ms, ping timeout 200 ms, max payload 1,000,000 bytes,
// connect timeout 1000 ms: the timings those suites expect. Listens on
// 127.0.0.1:3000 unless --listen says otherwise and prints
// "listening on HOST:PORT" on stderr; SIGINT/SIGTERM stop it with status 0.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sio/server.hpp"

namespace sio = kelvarin::sio;

namespace {

class EngineEcho final : public sio::EngineApplication {
public:
    void on_open(const sio::EngineConnectionPtr&) override {}
    void on_message(const sio::EngineConnectionPtr& connection, std::string data, bool binary) override {
        if (binary)
            connection->send_binary(data);
        else
            connection->send_text(data);
    }
    void on_close(const sio::EngineConnectionPtr&, std::string_view) override {}
};

class SocketEcho final : public sio::Application {
public:
    bool accepts_namespace(std::string_view nsp) override { return nsp == "/" || nsp == "/custom"; }

    void on_connect(const sio::ConnectionPtr&) override {}
    void on_connect_with_auth(const sio::ConnectionPtr& connection, const sio::Json& auth) override {
        // No payload reads as an empty object, as a Socket.IO server's handshake data has it.
        connection->emit("auth", auth.is_null() ? sio::Json::object() : auth);
    }

    void on_event(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args) override {
        if (event == "message") connection->emit(sio::encode_event("message-back", args));
    }

    void on_event_with_ack(const sio::ConnectionPtr& connection, std::string_view event, sio::Json args,
                           sio::AckFn ack) override {
        if (event == "message-with-ack")
            ack(args);
        else
            on_event(connection, event, std::move(args));
    }

    void on_disconnect(const sio::ConnectionPtr&, std::string_view) override {}
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "kelvarin-sio-conformance: " << why << "\n"
              << "usage: kelvarin-sio-conformance [--listen HOST:PORT]   (default 127.0.0.1:3000)\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): the flags are read before any thread starts
}

void parse(int argc, char** argv, sio::ServerOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag != "--listen") usage("unknown option " + flag);
        if (i + 1 >= argc) usage("--listen needs HOST:PORT");
        const std::string v = argv[++i];
        const auto colon = v.rfind(':');
        if (colon == std::string::npos || colon + 1 == v.size()) usage("--listen needs HOST:PORT");
        o.listen_host = v.substr(0, colon);
        if (o.listen_host.size() > 1 && o.listen_host.front() == '[')
            o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
        const std::string port = v.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535)
            usage("bad port " + port);
        o.listen_port = static_cast<uint16_t>(std::stoul(port));
    }
}

}  // namespace

int main(int argc, char** argv) {
    EngineEcho engine_echo;
    SocketEcho socket_echo;

    sio::ServerOptions options;
    options.listen_host = "127.0.0.1";
    options.listen_port = 3000;
    parse(argc, argv, options);
    options.path = "/socket.io/";
    options.engine_paths.push_back({"/engine.io/", &engine_echo});
    options.ping_interval = std::chrono::milliseconds(300);
    options.ping_timeout = std::chrono::milliseconds(200);
    options.max_payload = 1000000;
    options.connect_timeout = std::chrono::milliseconds(1000);

    boost::asio::io_context io;
    std::unique_ptr<sio::Server> server;
    try {
        server = std::make_unique<sio::Server>(io, std::move(options), socket_echo);
    } catch (const std::exception& e) {
        std::cerr << "kelvarin-sio-conformance: " << e.what() << "\n";
        return 1;
    }
    const auto endpoint = server->local_endpoint();
    std::cerr << "listening on " << endpoint.address().to_string() << ":" << endpoint.port() << std::endl;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) server->stop();
    });
    io.run();
    return 0;
}
