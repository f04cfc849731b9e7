#pragma once
// Events other threads hand to the sessions of one event loop. They wait in
// the order they came and go out on the loop in one pass, with one wake-up
// of the loop per batch instead of one per event, and the loop's own sends
// queue behind them while any wait: so every client gets a room's
// broadcasts in the order they were made, whichever threads made them.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <boost/asio/io_context.hpp>

#include "application.hpp"

namespace kelvarin::sio {

class EngineSession;

// Queues an event for one session on the loop it runs on: at once from that
// loop (unless events handed over wait there), else through its inbox.
void send_to_session(std::shared_ptr<EngineSession> session, const EncodedEventPtr& event);

class LoopInbox {
public:
    explicit LoopInbox(boost::asio::io_context& loop) : loop_(loop) {}
    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;
    LoopInbox(LoopInbox&&) = delete;
    LoopInbox& operator=(LoopInbox&&) = delete;
    ~LoopInbox() = default;

    // Thread-safe. A session that has moved to another loop meanwhile gets
    // the event there (see send_to_session).
    void push(std::shared_ptr<EngineSession> session, const EncodedEventPtr& event);
    void push(std::span<std::shared_ptr<EngineSession>> sessions, const EncodedEventPtr& event);
    // Runs `hand_over` under the inbox's lock when nothing waits here for
    // `session`, and says whether it did. A session moves off this loop in
    // there: what was pushed for it before has gone out by then, and what
    // is pushed after finds it gone.
    template <class F>
    bool run_if_nothing_waits_for(const EngineSession& session, F&& hand_over) {
        std::lock_guard lock(mutex_);
        for (const Item& item : items_)
            if (item.session.get() == &session) return false;
        hand_over();
        return true;
    }
    // Whether events wait here. Only the loop's own thread may act on a
    // false answer by sending at once: nothing can be pushed ahead of what
    // its caller sends meanwhile, as long as the caller orders its sends
    // (the relay does, under a room's lock).
    bool waiting() const { return waiting_.load(std::memory_order_acquire); }

private:
    struct Item {
        std::shared_ptr<EngineSession> session;
        EncodedEventPtr event;
    };
    // Caller holds mutex_.
    void schedule_locked();
    void drain();

    boost::asio::io_context& loop_;
    std::mutex mutex_;
    std::vector<Item> items_;
    std::vector<Item> spare_;  // the drained batch's buffer, reused; the loop's alone
    std::atomic<bool> waiting_{false};
};

}  // namespace kelvarin::sio
