#include "uring_writer.hpp"

#include <liburing.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <boost/asio/post.hpp>

namespace kelvarin::sio {

namespace {
// user_data of our cancel requests: their completions tell no one.
constexpr std::uint64_t kCancelTag = ~std::uint64_t{0};
// How long a writer shutting down waits for the kernel to let go of the
// sends it still holds.
constexpr auto kShutdownWait = std::chrono::milliseconds(500);
}  // namespace

struct UringWriter::Ring {
    io_uring ring{};
};

boost::asio::execution_context::id UringWriter::id;

UringWriter::UringWriter(boost::asio::io_context& loop)
    : boost::asio::execution_context::service(loop), loop_(loop), ring_events_(loop) {}

UringWriter::~UringWriter() {
    if (!ring_) return;
    // The ring's descriptor is closed with the ring, not by Asio.
    if (ring_events_.is_open()) ring_events_.release();
    io_uring_queue_exit(&ring_->ring);
}

const std::string& UringWriter::open(unsigned entries) {
    if (open_result_) return *open_result_;
    auto ring = std::make_unique<Ring>();
    const int result = io_uring_queue_init(entries, &ring->ring, 0);
    if (result < 0) {
        open_result_ = "io_uring_queue_init: " + std::system_category().message(-result);
        return *open_result_;
    }
    ring_ = std::move(ring);
    open_result_ = std::string();
    return *open_result_;
}

UringWriter::Ticket UringWriter::take_slot(std::shared_ptr<void> owner, SentFn sent) {
    Ticket ticket = 0;
    if (free_slots_.empty()) {
        ticket = static_cast<Ticket>(slots_.size());
        slots_.emplace_back();
    } else {
        ticket = free_slots_.back();
        free_slots_.pop_back();
    }
    slots_[ticket] = Slot{std::move(owner), sent};
    ++in_flight_;
    return ticket;
}

std::optional<UringWriter::Ticket> UringWriter::send(int fd, const msghdr& msg, std::shared_ptr<void> owner,
                                                     SentFn sent) {
    if (!ring_ || shut_down_) return std::nullopt;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    if (!sqe) {
        // A full queue goes in now; its completions are read at the pass's end.
        io_uring_submit(&ring_->ring);
        sqe = io_uring_get_sqe(&ring_->ring);
        if (!sqe) return std::nullopt;
    }
    const Ticket ticket = take_slot(std::move(owner), sent);
    io_uring_prep_sendmsg(sqe, fd, &msg, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, ticket);
    schedule_submit();
    return ticket;
}

void UringWriter::cancel(Ticket ticket) {
    if (!ring_ || shut_down_) return;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    if (!sqe) {
        io_uring_submit(&ring_->ring);
        sqe = io_uring_get_sqe(&ring_->ring);
        // Still none: the send ends anyway, as its socket is shut down.
        if (!sqe) return;
    }
    io_uring_prep_cancel64(sqe, ticket, 0);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    schedule_submit();
}

// The submission is the next handler of the loop: every send queued by the
// handlers that are ready now goes with it.
void UringWriter::schedule_submit() {
    if (submit_scheduled_) return;
    submit_scheduled_ = true;
    boost::asio::post(loop_, [this] { submit(); });
}

void UringWriter::submit() {
    submit_scheduled_ = false;
    if (!ring_ || shut_down_) return;
    const int result = io_uring_submit(&ring_->ring);
    // Loopback sends mostly complete within the submission; the others
    // report through the ring's descriptor.
    reap();
    // Busy (completions not yet read): the next pass tries again.
    if (result == -EBUSY || result == -EAGAIN) schedule_submit();
    wait_for_completions();
}

void UringWriter::reap() {
    io_uring_cqe* cqe = nullptr;
    // One at a time: an owner may queue its next send when told.
    while (ring_ && io_uring_peek_cqe(&ring_->ring, &cqe) == 0) {
        const std::uint64_t data = io_uring_cqe_get_data64(cqe);
        const int result = cqe->res;
        io_uring_cqe_seen(&ring_->ring, cqe);
        if (data == kCancelTag) continue;
        const auto ticket = static_cast<Ticket>(data);
        Slot slot = std::move(slots_[ticket]);
        slots_[ticket] = Slot{};
        free_slots_.push_back(ticket);
        --in_flight_;
        slot.sent(slot.owner.get(), result);
        // The owner goes here, after it was told.
    }
    if (in_flight_ == 0 && ring_events_.is_open()) stop_waiting();
}

// Leaves the reactor: while the ring's descriptor is in its epoll set,
// every completion wakes the loop, the ones read right after the submission
// too, which costs a pass (and an epoll_wait) each.
void UringWriter::stop_waiting() {
    waiting_ = false;
    ++wait_generation_;
    ring_events_.release();  // takes it out of the epoll set; the wait ends as aborted
}

// Waits on the ring's descriptor while sends are in the kernel. Armed
// before reading what is there: the reactor reports only new readiness, so
// a completion that came in between would otherwise go unseen.
void UringWriter::wait_for_completions() {
    if (waiting_ || in_flight_ == 0 || !ring_ || shut_down_) return;
    if (!ring_events_.is_open()) {
        boost::system::error_code ec;
        ring_events_.assign(ring_->ring.ring_fd, ec);
        // Cannot happen short of memory; the sends then end unseen until
        // the next submission reads them.
        if (ec) return;
    }
    waiting_ = true;
    ring_events_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                            [this, generation = wait_generation_](boost::system::error_code) {
                                // A wait ended by stop_waiting, perhaps with a newer one armed since.
                                if (generation != wait_generation_ || shut_down_) return;
                                waiting_ = false;
                                reap();
                                wait_for_completions();
                            });
    reap();
}

void UringWriter::shutdown() {
    shut_down_ = true;
    if (!ring_) return;
    // The kernel may still read the buffers of sends in the ring, and their
    // owners hold them: ask it to give them up, and wait (bounded) until it
    // has, before letting the owners go.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].sent) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
        if (!sqe) {
            io_uring_submit(&ring_->ring);
            sqe = io_uring_get_sqe(&ring_->ring);
            if (!sqe) break;
        }
        io_uring_prep_cancel64(sqe, i, 0);
        io_uring_sqe_set_data64(sqe, kCancelTag);
    }
    io_uring_submit(&ring_->ring);
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < deadline) {
        io_uring_cqe* cqe = nullptr;
        __kernel_timespec wait{0, 10'000'000};
        if (io_uring_wait_cqe_timeout(&ring_->ring, &cqe, &wait) != 0) continue;
        const std::uint64_t data = io_uring_cqe_get_data64(cqe);
        io_uring_cqe_seen(&ring_->ring, cqe);
        if (data == kCancelTag) continue;
        // The loop is gone: no owner is told, it simply goes.
        slots_[static_cast<Ticket>(data)] = Slot{};
        --in_flight_;
    }
    slots_.clear();
    free_slots_.clear();
}

}  // namespace kelvarin::sio
