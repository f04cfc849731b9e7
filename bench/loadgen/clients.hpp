#pragma once
// The clients: connections on one epoll loop per worker thread, each
// upgrading to a WebSocket, opening Engine.IO and Socket.IO, joining its
// room, then receiving (and timing) deliveries while its worker paces the
// sends.
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "latency.hpp"
#include "options.hpp"

namespace loadgen {

struct Shared;
struct Worker;

// One client, on its worker's epoll loop (edge-triggered: on each edge it
// reads until the socket is empty, into the worker's buffer, keeping only a
// frame cut across reads). Sends go out as gathered writes of whatever is
// queued, at once while the socket takes them.
class Conn {
public:
    enum class State : std::uint8_t { idle, connecting, upgrading, opening, joining, joined, closed };

    Conn(Worker& worker, int index) : worker_(worker), index_(index) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&&) = delete;
    Conn& operator=(Conn&&) = delete;
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }

    void start();
    // What epoll reported for this connection's socket.
    void on_events(std::uint32_t events, std::uint64_t now);
    bool joined() const { return state_ == State::joined; }
    // Queues one Engine.IO packet as a text frame; false when the queue is full.
    bool send(std::string_view packet);
    int room() const;

private:
    void on_connected();
    void on_readable(std::uint64_t now);
    // Consumes what `input` holds; returns how much of it was used.
    std::size_t on_bytes(std::string_view input, std::uint64_t now);
    std::size_t on_upgrade_answer(std::string_view input);
    void on_message(std::string_view text, std::uint64_t now);
    void queue_frame(std::string frame);
    void flush();
    void finish_start(bool ok);
    void fail(const char* what, int error = 0);

    Worker& worker_;
    int index_;
    int fd_ = -1;
    std::string partial_;   // a frame (or the upgrade answer) cut across reads
    std::string fragment_;  // a message of several frames, so far
    std::deque<std::string> out_;
    std::size_t out_offset_ = 0;  // sent bytes of out_.front()
    bool waiting_writable_ = false;
    bool start_reported_ = false;
    State state_ = State::idle;
};

// One thread: its connections on its epoll loop, its share of the send
// rate, and the counters the control thread adds up.
struct Worker {
    Shared& shared;
    int id;
    int epoll_fd = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<char> read_buffer = std::vector<char>(std::size_t{256} * 1024);
    std::size_t next_start = 0;
    int in_flight = 0;
    bool start_more = false;
    std::size_t next_sender = 0;
    // Pacing state, owned by the worker thread.
    double paced_rate = 0;
    Clock::time_point pace_start{};
    std::uint64_t paced = 0;

    // Read by the control thread.
    std::atomic<double> rate{0};
    std::atomic<bool> pacing{false};
    std::atomic<std::uint64_t> sent{0}, expected{0}, delivered{0}, dropped_sends{0}, errors{0};
    std::atomic<std::uint64_t> joined{0}, failed{0}, closed_after_join{0}, other_events{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> hist{};
    std::atomic<std::uint64_t> max_us{0};

    Worker(Shared& s, int i);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker(Worker&&) = delete;
    Worker& operator=(Worker&&) = delete;
    ~Worker() {
        if (epoll_fd >= 0) ::close(epoll_fd);
    }
    // The worker's loop; never returns (the process ends with _Exit).
    [[noreturn]] void run(bool busy_poll);
    void start_connections();
    void on_started();
    void pace();
    void send_one(std::uint64_t ns);
};

// What every worker reads and, once they run, none writes: the options,
// the target, the upgrade request, and what the messages are made of.
struct Shared {
    Options options;
    sockaddr_in target{};
    std::vector<std::string> keys;
    std::vector<int> room_sizes;
    std::string iv;
    std::string padding;  // Base64 of the ciphertext after the 12-byte header
    std::string upgrade_request;
};

}  // namespace loadgen
