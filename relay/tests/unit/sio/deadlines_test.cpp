// The per-loop deadline lists that replace a timer per session.
#include "sio/deadlines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace {

using namespace std::chrono_literals;
using kelvarin::sio::Deadline;
using kelvarin::sio::DeadlineService;
using Clock = Deadline::Clock;

// Records when each of its armings passed.
class Probe final : public Deadline {
public:
    // Pass both pointers or neither: only the list is checked before the mutex is used.
    explicit Probe(int name, std::vector<int>* order = nullptr, std::mutex* order_mutex = nullptr)
        : name_(name), order_(order), order_mutex_(order_mutex) {}
    // The service is handed a reference to this object, so the probe leaves it before it is
    // destroyed.
    ~Probe() override { disarm(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    Probe(Probe&&) = delete;
    Probe& operator=(Probe&&) = delete;

    std::uint32_t arm(DeadlineService& s, Clock::duration delay) {
        // Taken before arming, so the measured wait includes the whole delay and cannot look too
        // short.
        armed_at = Clock::now();
        service_ = &s;
        return s.arm(*this, delay);
    }
    void disarm() {
        // Null until the first arm(). The destructor also comes here after the deadline has
        // passed, so cancelling then has to be harmless.
        if (service_) service_->cancel(*this);
    }

    Clock::time_point armed_at;
    std::vector<std::pair<std::uint32_t, Clock::time_point>> passed;

private:
    // Runs on a thread that runs the loop. The shared list needs the lock because several probes
    // may pass at once; "passed" belongs to one probe and is read after the loop has ended.
    void deadline_passed(std::uint32_t generation) override {
        passed.emplace_back(generation, Clock::now());
        if (order_) {
            std::lock_guard lock(*order_mutex_);
            order_->push_back(name_);
        }
    }
    int name_;
    std::vector<int>* order_;
    std::mutex* order_mutex_;
    DeadlineService* service_ = nullptr;
};

TEST(Deadlines, PassInDeadlineOrderAndNeverEarly) {
    // Declared before the probes, so they are destroyed first and can still cancel at a service
    // that exists.
    boost::asio::io_context io;
    auto& service = boost::asio::use_service<DeadlineService>(io);
    std::vector<int> order;
    std::mutex m;
    // Two delays, interleaved: a short one armed after a long one passes first.
    Probe a(1, &order, &m), b(2, &order, &m), c(3, &order, &m), d(4, &order, &m);
    a.arm(service, 120ms);
    b.arm(service, 40ms);
    c.arm(service, 120ms);
    d.arm(service, 40ms);
    io.run();  // returns once nothing is armed
    // Both 40 ms probes come before the 120 ms ones, and equal delays pass in the order they were
    // armed.
    EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
    for (Probe* p : {&a, &b, &c, &d}) {
        ASSERT_EQ(p->passed.size(), 1u);
        // Passing does not make a generation stale; cancelling or arming again does.
        EXPECT_TRUE(p->current(p->passed[0].first));
    }
    // Only lower bounds are checked, since a busy machine may run a deadline late but must not run
    // it early.
    EXPECT_GE(a.passed[0].second - a.armed_at, 120ms);
    EXPECT_GE(b.passed[0].second - b.armed_at, 40ms);
    EXPECT_GE(c.passed[0].second - c.armed_at, 120ms);
    EXPECT_GE(d.passed[0].second - d.armed_at, 40ms);
}

TEST(Deadlines, CancelAndRearmReplaceTheEarlierArming) {
    boost::asio::io_context io;
    auto& service = boost::asio::use_service<DeadlineService>(io);
    Probe cancelled(1), rearmed(2), head_removed(3);
    cancelled.arm(service, 30ms);
    const auto first = rearmed.arm(service, 30ms);
    head_removed.arm(service, 60ms);
    service.cancel(cancelled);
    EXPECT_FALSE(cancelled.current(1));
    // Re-armed for later than the deadline after it: it moves to the back.
    const auto second = rearmed.arm(service, 90ms);
    // The generation is how a caller tells an outdated arming from the valid one, so the two must
    // differ.
    EXPECT_FALSE(rearmed.current(first));
    EXPECT_TRUE(rearmed.current(second));
    io.run();
    EXPECT_TRUE(cancelled.passed.empty());
    // Two armings but one pass, with the second generation: the first was replaced, not added to.
    ASSERT_EQ(rearmed.passed.size(), 1u);
    EXPECT_EQ(rearmed.passed[0].first, second);
    EXPECT_GE(rearmed.passed[0].second - rearmed.armed_at, 90ms);
    ASSERT_EQ(head_removed.passed.size(), 1u);
    EXPECT_LT(head_removed.passed[0].second, rearmed.passed[0].second);
}

TEST(Deadlines, ALoopWithEveryDeadlineCancelledRunsOutOfWork) {
    // A stopping server's loops must return without waiting out the
    // deadlines of sessions that are gone.
    boost::asio::io_context io;
    auto& service = boost::asio::use_service<DeadlineService>(io);
    Probe a(1), b(2);
    a.arm(service, 10s);
    b.arm(service, 20s);
    // Cancelled from inside the running loop, when it is already waiting for the 10 s deadline.
    boost::asio::post(io, [&] {
        service.cancel(a);
        service.cancel(b);
    });
    const auto start = Clock::now();
    io.run();
    // Half of the shorter deadline: far more than cancelling takes, yet impossible to meet if the
    // loop waited for a deadline.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(a.passed.empty());
    EXPECT_TRUE(b.passed.empty());
}

TEST(Deadlines, ArmedFromManyThreadsEachPassesOnce) {
    boost::asio::io_context io;
    auto& service = boost::asio::use_service<DeadlineService>(io);
    std::vector<int> order;
    std::mutex m;
    constexpr int kPerThread = 200, kThreads = 4;
    std::vector<std::unique_ptr<Probe>> probes;
    probes.reserve(std::size_t{kPerThread} * kThreads);
    // Held by pointer because a probe can be neither copied nor moved.
    for (int i = 0; i < kPerThread * kThreads; ++i) probes.push_back(std::make_unique<Probe>(i, &order, &m));
    std::atomic<int> armed{0};
    // The tasks are queued before any thread runs the loop, so no thread finds it without work and
    // returns at once.
    for (int t = 0; t < kThreads; ++t) {
        boost::asio::post(io, [&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each task has its own block of 200 probes, so task 2 with i = 5 uses number 405
                // and no probe is armed by two tasks.
                auto& p = *probes[(static_cast<std::size_t>(t) * kPerThread) + static_cast<std::size_t>(i)];
                // Every other one is re-armed, every tenth cancelled.
                p.arm(service, std::chrono::milliseconds(5 + i % 7));
                // Arming again can shorten the wait: i = 9 goes from 5 + 2 = 7 ms to 5 + 0 = 5 ms.
                // The cancelled ones have an even i, so none of them is armed twice.
                if (i % 2) p.arm(service, std::chrono::milliseconds(5 + i % 3));
                if (i % 10 == 0) service.cancel(p);
                ++armed;
            }
        });
    }
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
    // After the joins no callback can run any more, so the results are read without a lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(armed.load(), kPerThread * kThreads);
    for (int i = 0; i < kPerThread * kThreads; ++i) {
        const auto& p = *probes[static_cast<std::size_t>(i)];
        // The index within its block decides: multiples of ten were cancelled and never pass, and
        // the re-armed ones still pass once, not twice.
        EXPECT_EQ(p.passed.size(), i % kPerThread % 10 == 0 ? 0u : 1u) << i;
    }
}

}  // namespace
