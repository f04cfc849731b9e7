#pragma once
// Deadlines of many objects on one event loop, kept in one timer per delay
// instead of a timer (and a pending wait) per object.
//
// Every session waits on a heartbeat deadline, and they all use the same
// delay, so deadlines armed with one delay come due in the order they were
// armed: each delay has a FIFO list of intrusive nodes, cancelled in O(1),
// and a single timer set for the list's head. A deadline fires at the time
// it was armed for, with the precision of a timer of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvarin::sio {

class DeadlineService;

// One deadline of an object, armed at most once at a time. The owner arms
// and cancels it from one strand only, and cancels it before it goes.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;
    // Virtual: the service, a friend, could otherwise destroy an owner
    // through its base.
    virtual ~Deadline() = default;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    Deadline(Deadline&&) = delete;
    Deadline& operator=(Deadline&&) = delete;

    // Whether `generation` is the arming still in force: a firing that was
    // already on its way when the deadline was re-armed or cancelled is
    // stale. On the owner's strand.
    bool current(std::uint32_t generation) const { return generation == generation_ && armed_; }

protected:
    // The deadline armed as `generation` has passed. Runs on the loop's
    // thread under the service's lock: it may only hand the news on (post to
    // the owner's strand, moving any strong reference it takes into the
    // handler so that no last reference is dropped under the lock).
    virtual void deadline_passed(std::uint32_t generation) = 0;

private:
    friend class DeadlineService;
    struct List;
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
    List* list_ = nullptr;
    Clock::time_point at_{};
    std::uint32_t generation_ = 0;
    // Until cancelled; stays set after a firing, which the owner then handles.
    bool armed_ = false;
};

// The deadlines of one io_context: boost::asio::use_service<DeadlineService>(io).
class DeadlineService final : public boost::asio::execution_context::service {
public:
    using key_type = DeadlineService;
    static boost::asio::execution_context::id id;

    explicit DeadlineService(boost::asio::io_context& io);
    ~DeadlineService() override;
    DeadlineService(const DeadlineService&) = delete;
    DeadlineService& operator=(const DeadlineService&) = delete;
    DeadlineService(DeadlineService&&) = delete;
    DeadlineService& operator=(DeadlineService&&) = delete;

    // (Re-)arms `d` to pass `delay` from now; returns the arming's generation.
    std::uint32_t arm(Deadline& d, Deadline::Clock::duration delay);
    // Disarms `d`; a firing already on its way becomes stale.
    void cancel(Deadline& d);

private:
    using Timer = boost::asio::basic_waitable_timer<Deadline::Clock, boost::asio::wait_traits<Deadline::Clock>,
                                                    boost::asio::io_context::executor_type>;

    void shutdown() override;
    void unlink(Deadline& d);
    void wait(Deadline::List& list);
    void expire(Deadline::List& list);

    boost::asio::io_context& io_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deadline::List>> lists_;  // one per delay, few
    bool shut_down_ = false;
};

// The service of the loop an executor runs on.
inline DeadlineService& deadlines_of(boost::asio::io_context& io) {
    return boost::asio::use_service<DeadlineService>(io);
}

}  // namespace kelvarin::sio
