#pragma once
// Event loops, one per thread. The server places each accepted connection on
// one loop (and may move it once, to the loop of its room), so a
// connection's handlers never compete with other threads for a shared
// scheduler queue, and its memory stays warm in one core's cache. Other
// threads reach it only by posting to its strands.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "loop_inbox.hpp"

namespace kelvarin::sio {

class IoPool {
public:
    // `busy_poll`: how long a loop keeps polling for work after its last
    // handler before it blocks; waking a sleeping thread costs latency.
    explicit IoPool(unsigned threads, std::chrono::microseconds busy_poll = {});
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    IoPool(IoPool&&) = delete;
    IoPool& operator=(IoPool&&) = delete;
    ~IoPool() = default;

    // The loop for the server's own work (listening, signals, timers).
    boost::asio::io_context& main() { return *contexts_.front(); }
    // The loop for the next connection, in turn.
    boost::asio::io_context& next();
    std::size_t size() const { return contexts_.size(); }
    // The inbox of one of the pool's loops; null for a loop not of this pool.
    LoopInbox* inbox(const boost::asio::io_context& loop) const;
    // Members of rooms gathered on each loop (see Adapter), counted as
    // rooms are given loops, before their members have moved: a new room
    // goes to the loop with the fewest. Thread-safe.
    void count_gathered(const boost::asio::io_context& loop, long delta);
    boost::asio::io_context& least_gathered();

    // Runs every loop, the first on the calling thread; returns once all of
    // them have run out of work after release().
    void run();
    // Lets the loops return as soon as they have nothing left to do.
    // Thread-safe.
    void release();

    // The loop of the calling thread while it runs one of a pool's loops,
    // otherwise nullptr.
    static boost::asio::io_context* current();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // Declared first, so they outlive the loops and any drain queued there.
    std::vector<std::unique_ptr<LoopInbox>> inboxes_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::atomic<long>> gathered_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> released_{false};
    const std::chrono::microseconds busy_poll_;
};

}  // namespace kelvarin::sio
