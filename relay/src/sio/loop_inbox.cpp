/*
 * Hands events to sessions on the loop each one runs on. A send goes out directly when made on
 * that loop with nothing waiting, and otherwise joins the loop's inbox, where the first item posts
 * one drain for the whole batch. A session found to have moved is routed again through its new
 * loop.
 */
#include "loop_inbox.hpp"

#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

#include "encoded_event.hpp"
#include "engine_session.hpp"
#include "io_pool.hpp"
#include "server_core.hpp"

namespace kelvarin::sio {

void send_to_session(std::shared_ptr<EngineSession> session, const EncodedEventPtr& event) {
    boost::asio::io_context& loop = session->loop();
    LoopInbox* const inbox = session->core().pool ? session->core().pool->inbox(loop) : nullptr;
    if (!inbox || (IoPool::current() == &loop && !inbox->waiting())) {
        session->send(event->frames());
        return;
    }
    inbox->push(std::move(session), event);
}

void LoopInbox::push(std::shared_ptr<EngineSession> session, const EncodedEventPtr& event) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock a move takes to leave this loop.
        if (&session->loop() == &loop_) {
            items_.push_back(Item{std::move(session), event});
            schedule_locked();
            return;
        }
    }
    // Reached with the lock released, so routing to another inbox never holds two inbox locks at
    // once.
    send_to_session(std::move(session), event);
}

void LoopInbox::push(std::span<std::shared_ptr<EngineSession>> sessions, const EncodedEventPtr& event) {
    boost::container::small_vector<std::shared_ptr<EngineSession>, 2> moved;
    {
        std::lock_guard lock(mutex_);
        for (auto& session : sessions) {
            if (&session->loop() == &loop_)
                items_.push_back(Item{std::move(session), event});
            else
                moved.push_back(std::move(session));
        }
        // False when every session had moved, or the span was empty: nothing was queued here, so
        // no drain is needed.
        if (moved.size() < sessions.size()) schedule_locked();
    }
    for (auto& session : moved) send_to_session(std::move(session), event);
}

void LoopInbox::schedule_locked() {
    if (waiting_.load(std::memory_order_relaxed)) return;
    waiting_.store(true, std::memory_order_release);
    boost::asio::post(loop_, [this] { drain(); });
}

void LoopInbox::drain() {
    {
        std::lock_guard lock(mutex_);
        // Taking the batch by swap lets the sends below run without the lock, and leaves items_ an
        // empty buffer with its capacity kept.
        spare_.swap(items_);
        // Cleared under the lock together with the swap, so a later push posts a new drain, which
        // runs after this one.
        waiting_.store(false, std::memory_order_release);
    }
    // Counted per server in one add, not per event: the counter is shared.
    ServerCore* core = nullptr;
    std::uint64_t frames = 0;
    for (const Item& item : spare_) {
        if (!item.session->send_uncounted(item.event->frames())) continue;
        // Totals are flushed when the server changes: items of 1 and 2 frames for one, then 1 for
        // another, add 3 and 1.
        if (&item.session->core() != core) {
            if (core) core->counters.packets_out += frames;
            core = &item.session->core();
            frames = 0;
        }
        frames += item.event->frames().size();
    }
    if (core) core->counters.packets_out += frames;
    // Drops the session and event references now rather than at the next drain.
    spare_.clear();
}

}  // namespace kelvarin::sio
