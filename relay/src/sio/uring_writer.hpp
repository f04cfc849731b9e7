#pragma once
// Socket writes of one event loop through an io_uring: the sends queued
// while the loop runs its ready handlers go to the kernel with one system
// call at the end of that pass, however many sockets they are for, instead
// of one sendmsg each. Nothing waits to fill a batch: the submission is the
// next handler of the loop.
//
// One writer per io_context (an Asio service), for a loop run by one thread
// only: everything here, completions included, runs on that thread. Reads
// stay with Asio's reactor; while sends wait in the kernel for room in their
// sockets, the ring's own descriptor is waited on there, so they report
// back when done.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace kelvarin::sio {

class UringWriter final : public boost::asio::execution_context::service {
public:
    using key_type = UringWriter;
    static boost::asio::execution_context::id id;

    // Submission queue entries; a pass with more sends submits early.
    static constexpr unsigned kDefaultEntries = 1024;
    // Buffers one send may gather (the kernel's UIO_MAXIOV).
    static constexpr std::size_t kMaxIov = 1024;

    explicit UringWriter(boost::asio::io_context& loop);
    ~UringWriter() override;
    UringWriter(const UringWriter&) = delete;
    UringWriter& operator=(const UringWriter&) = delete;
    UringWriter(UringWriter&&) = delete;
    UringWriter& operator=(UringWriter&&) = delete;

    // Sets up the ring (once; later calls repeat the first answer). Empty
    // when it works, otherwise why not, e.g. "io_uring_queue_init: Operation
    // not permitted" where a sandbox refuses the system call.
    const std::string& open(unsigned entries = kDefaultEntries);
    bool is_open() const { return ring_ != nullptr; }
    // True the first time it is asked after open() failed: the failure is
    // told once per loop, not once per connection.
    bool take_failure_notice() { return open_result_ && !open_result_->empty() && !std::exchange(failure_told_, true); }

    using Ticket = std::uint32_t;
    // Told how a send ended: the bytes sent, or -errno (-ECANCELED after
    // cancel()). `owner` is the one handed to send(). A plain function, so
    // a connection pays no virtual table pointer for it.
    using SentFn = void (*)(void* owner, int result);

    // Queues sendmsg(fd, msg, MSG_NOSIGNAL). Until `sent` is called: `fd`
    // stays open, `msg` with its iovecs and bytes stays as it is, and the
    // writer holds `owner`, so whatever owns them lives on even if everyone
    // else lets go. None when the ring cannot take it (the caller writes
    // itself).
    std::optional<Ticket> send(int fd, const msghdr& msg, std::shared_ptr<void> owner, SentFn sent);
    // Asks the kernel to give up a queued send; `sent` is still called,
    // with -ECANCELED or with what the send got done before.
    void cancel(Ticket ticket);

    // Sends queued or in the kernel whose owners have not been told yet.
    std::size_t in_flight() const { return in_flight_; }

private:
    struct Ring;
    struct Slot {
        std::shared_ptr<void> owner;
        SentFn sent = nullptr;
    };

    void shutdown() override;
    void schedule_submit();
    void submit();
    void reap();
    void wait_for_completions();
    void stop_waiting();
    Ticket take_slot(std::shared_ptr<void> owner, SentFn sent);

    boost::asio::io_context& loop_;
    // Made before the writer is registered, so the reactor is an older
    // service than this one and is still there when this one shuts down.
    boost::asio::posix::stream_descriptor ring_events_;
    std::unique_ptr<Ring> ring_;
    std::optional<std::string> open_result_;
    std::vector<Slot> slots_;
    std::vector<Ticket> free_slots_;
    std::size_t in_flight_ = 0;
    bool submit_scheduled_ = false;
    bool waiting_ = false;  // the ring's descriptor is in the reactor, a wait armed
    std::uint32_t wait_generation_ = 0;
    bool shut_down_ = false;
    bool failure_told_ = false;
};

}  // namespace kelvarin::sio
