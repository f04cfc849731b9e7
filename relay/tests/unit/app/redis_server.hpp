#pragma once
// A real redis-server for the tests, on a Unix socket in a directory of the
// test's (Redis cannot pick a free TCP port), appending every write to its
// file before it answers; stopped by its process id. And a connection to it
// on a loop of its own.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/redis/connection.hpp"

namespace kelvarin::testing {

class RedisServer {
public:
    // `extra`: more redis-server flags, e.g. {"--requirepass", "..."}.
    explicit RedisServer(std::filesystem::path dir, std::vector<std::string> extra = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    void kill();  // SIGKILL, as a crash
    // Again, on the same directory and socket, with `more` flags this time.
    // Returns once Redis accepts connections, which may be before it has
    // loaded its data.
    void start(const std::vector<std::string>& more = {});
    std::string url() const { return "unix://" + socket_.string(); }
    relay::redis::Endpoint endpoint() const { return relay::redis::parse_url(url()); }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::vector<std::string> extra_;
    int pid_ = -1;
};

// A Connection with its loop running on a thread of its own.
class RedisLink {
public:
    // `scripts`: the connection loads the relay's scripts, as a node's does.
    // `handshake_timeout`: zero keeps the connection's default.
    explicit RedisLink(const relay::redis::Endpoint& endpoint, std::string password = {}, bool scripts = false,
                       std::chrono::milliseconds handshake_timeout = {});
    ~RedisLink();
    relay::redis::Connection& connection() { return connection_; }
    // Waits (a few seconds at most) for the connection to be up.
    bool wait_up();

private:
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    relay::redis::Connection connection_;
    std::thread thread_;
};

}  // namespace kelvarin::testing

#include "app/redis/store.hpp"
#include "forwarding_store.hpp"

namespace kelvarin::relay {

// The Redis store on a redis-server of its own in `dir`, for the tests every
// store passes.
class RedisBackedStore final : public ForwardingStore {
public:
    explicit RedisBackedStore(const std::filesystem::path& dir) : RedisBackedStore(std::make_unique<Parts>(dir)) {}

private:
    struct Parts {
        explicit Parts(const std::filesystem::path& dir) : server(dir), link(server.endpoint(), {}, true) {
            if (!link.wait_up()) throw std::runtime_error("no connection to the test's redis-server");
        }
        kelvarin::testing::RedisServer server;
        kelvarin::testing::RedisLink link;
        redis::RedisStore store{link.connection()};
    };
    // The parts are made before the base takes their store.
    explicit RedisBackedStore(std::unique_ptr<Parts> parts) : ForwardingStore(parts->store), parts_(std::move(parts)) {}
    std::unique_ptr<Parts> parts_;
};

}  // namespace kelvarin::relay
