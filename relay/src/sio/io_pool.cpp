/*
 * Runs a fixed set of event loops, one thread each, and picks loops for new work either in turn or
 * by the fewest gathered members. Work guards keep idle loops alive from construction until
 * release(), after which each loop returns once its work is done and run() joins the threads. A
 * thread-local pointer tells code which loop it is running on.
 */
#include "io_pool.hpp"

#include <thread>
#include <boost/asio/post.hpp>

namespace kelvarin::sio {

namespace {
thread_local boost::asio::io_context* current_loop = nullptr;

void run_loop(boost::asio::io_context& context, std::chrono::microseconds busy_poll) {
    current_loop = &context;
    if (busy_poll.count() <= 0) {
        context.run();
    } else {
        using Clock = std::chrono::steady_clock;
        auto last_work = Clock::now();
        // poll() stops the context itself when no work is left, so this condition also ends the
        // loop after release().
        while (!context.stopped()) {
            if (context.poll() > 0) {
                last_work = Clock::now();
            } else if (Clock::now() - last_work >= busy_poll) {
                // Nothing for a while: sleep until the next handler.
                if (context.run_one() == 0) break;
                last_work = Clock::now();
            }
        }
    }
    current_loop = nullptr;
}
}  // namespace

IoPool::IoPool(unsigned threads, std::chrono::microseconds busy_poll) : busy_poll_(busy_poll) {
    const unsigned count = threads == 0 ? 1 : threads;
    // Atomics cannot be moved, so the vector is built at its final size instead of grown like the
    // others.
    gathered_ = std::vector<std::atomic<long>>(count);
    for (unsigned i = 0; i < count; ++i) {
        // A hint of 1: each loop is only ever run by its own thread.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        inboxes_.push_back(std::make_unique<LoopInbox>(*contexts_.back()));
    }
}

boost::asio::io_context& IoPool::next() {
    // With three loops, successive calls give 0, 1, 2, 0. Relaxed order is enough, as the counter
    // guards no other data.
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

LoopInbox* IoPool::inbox(const boost::asio::io_context& loop) const {
    for (std::size_t i = 0; i < contexts_.size(); ++i)
        if (contexts_[i].get() == &loop) return inboxes_[i].get();
    return nullptr;
}

void IoPool::count_gathered(const boost::asio::io_context& loop, long delta) {
    for (std::size_t i = 0; i < contexts_.size(); ++i)
        if (contexts_[i].get() == &loop) {
            gathered_[i].fetch_add(delta, std::memory_order_relaxed);
            return;
        }
}

boost::asio::io_context& IoPool::least_gathered() {
    std::size_t best = 0;
    // The strict comparison lets the lowest index win a tie: counts of 4, 2, 2 pick loop 1.
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        if (gathered_[i].load(std::memory_order_relaxed) < gathered_[best].load(std::memory_order_relaxed)) best = i;
    return *contexts_[best];
}

void IoPool::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
        threads.emplace_back([this, i] { run_loop(*contexts_[i], busy_poll_); });
    run_loop(*contexts_.front(), busy_poll_);
    for (auto& t : threads) t.join();
}

void IoPool::release() {
    // Only the first call posts the resets; later ones return at once.
    if (released_.exchange(true)) return;
    // Each guard is reset on its own loop, so no two threads touch one.
    for (std::size_t i = 0; i < contexts_.size(); ++i)
        boost::asio::post(*contexts_[i], [this, i] { guards_[i].reset(); });
}

boost::asio::io_context* IoPool::current() { return current_loop; }

}  // namespace kelvarin::sio
