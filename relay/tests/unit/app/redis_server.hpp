#pragma once
// A real redis-server for the tests, on a Unix socket in a directory of the
// test's (Redis cannot pick a free TCP port), appending every write to its
// file before it answers; stopped by its process id. And a connection to it
// on a loop of its own.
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

    void kill();   // SIGKILL, as a crash
    void start();  // again, on the same directory and socket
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
    explicit RedisLink(const relay::redis::Endpoint& endpoint, std::string password = {}, bool scripts = false);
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

namespace kelvarin::relay {

// The Redis store on a redis-server of its own in `dir`, for the tests every
// store passes.
class RedisBackedStore final : public Store {
public:
    explicit RedisBackedStore(const std::filesystem::path& dir) : server_(dir), link_(server_.endpoint(), {}, true) {
        if (!link_.wait_up()) throw std::runtime_error("no connection to the test's redis-server");
    }
    std::optional<RoomRecord> find_room(std::string_view id) override { return store_.find_room(id); }
    bool create_room(std::string_view id, const RoomRecord& room, std::int64_t now) override {
        return store_.create_room(id, room, now);
    }
    std::optional<AppendOutcome> append_message(std::string_view id, std::shared_ptr<const NewMessage> message,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override {
        return store_.append_message(id, std::move(message), keep, std::move(executor), std::move(done));
    }
    std::vector<StoredMessage> history(std::string_view id, std::size_t limit) override {
        return store_.history(id, limit);
    }
    void touch_room(std::string_view id, std::int64_t now) override { store_.touch_room(id, now); }
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override { return store_.rooms_idle_since(cutoff); }
    void delete_room(std::string_view id) override { store_.delete_room(id); }
    bool delete_room_if_idle(std::string_view id, std::int64_t cutoff) override {
        return store_.delete_room_if_idle(id, cutoff);
    }
    std::size_t room_count() override { return store_.room_count(); }
    void flush() override { store_.flush(); }

private:
    kelvarin::testing::RedisServer server_;
    kelvarin::testing::RedisLink link_;
    redis::RedisStore store_{link_.connection()};
};

}  // namespace kelvarin::relay
