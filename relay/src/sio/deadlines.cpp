#include "deadlines.hpp"

#include <algorithm>

namespace kelvarin::sio {

namespace asio = boost::asio;
using Clock = Deadline::Clock;

struct Deadline::List {
    explicit List(asio::io_context& io, Clock::duration d) : delay(d), timer(io.get_executor()) {}
    const Clock::duration delay;
    Deadline* head = nullptr;  // soonest
    Deadline* tail = nullptr;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type> timer;
    bool waiting = false;
};

asio::execution_context::id DeadlineService::id;

DeadlineService::DeadlineService(asio::io_context& io) : asio::execution_context::service(io), io_(io) {}

DeadlineService::~DeadlineService() = default;

void DeadlineService::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (auto& list : lists_) {
        while (list->head) unlink(*list->head);
    }
    // The timers go now, while the loop's services are all still there.
    lists_.clear();
}

std::uint32_t DeadlineService::arm(Deadline& d, Clock::duration delay) {
    std::lock_guard lock(mutex_);
    if (d.list_) unlink(d);
    ++d.generation_;
    d.armed_ = true;
    if (shut_down_) return d.generation_;
    auto found = std::find_if(lists_.begin(), lists_.end(), [delay](const auto& l) { return l->delay == delay; });
    if (found == lists_.end()) found = lists_.insert(lists_.end(), std::make_unique<Deadline::List>(io_, delay));
    Deadline::List& list = **found;
    // Taken under the lock, so a list is always in deadline order.
    d.at_ = Clock::now() + delay;
    d.list_ = &list;
    d.prev_ = list.tail;
    d.next_ = nullptr;
    (list.tail ? list.tail->next_ : list.head) = &d;
    list.tail = &d;
    if (!list.waiting) wait(list);
    return d.generation_;
}

void DeadlineService::cancel(Deadline& d) {
    std::lock_guard lock(mutex_);
    ++d.generation_;
    d.armed_ = false;
    if (d.list_) unlink(d);
}

void DeadlineService::unlink(Deadline& d) {
    Deadline::List& list = *d.list_;
    (d.prev_ ? d.prev_->next_ : list.head) = d.next_;
    (d.next_ ? d.next_->prev_ : list.tail) = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.list_ = nullptr;
    // While others wait, the timer stays set for the old head: it fires
    // early, finds nothing due and waits again, which costs less than
    // re-setting it every time. An empty list waits for nothing, so that a
    // loop with no deadline left can run out of work and stop.
    if (!list.head && list.waiting) {
        list.waiting = false;
        list.timer.cancel();
    }
}

void DeadlineService::wait(Deadline::List& list) {
    list.waiting = true;
    list.timer.expires_at(list.head->at_);
    // The list lives until shutdown(), which first destroys this wait.
    list.timer.async_wait([this, &list](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        expire(list);
    });
}

void DeadlineService::expire(Deadline::List& list) {
    std::lock_guard lock(mutex_);
    list.waiting = false;
    if (shut_down_) return;
    const auto now = Clock::now();
    while (list.head && list.head->at_ <= now) {
        Deadline& due = *list.head;
        unlink(due);
        due.deadline_passed(due.generation_);
    }
    if (list.head) wait(list);
}

}  // namespace kelvarin::sio
