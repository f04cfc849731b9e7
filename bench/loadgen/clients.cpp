/*
 * Drives many WebSocket clients, with one thread and one epoll loop per worker. Worker::run hands
 * each socket event to its Conn, which moves from connecting through upgrading, opening and
 * joining to joined, or to closed on failure. Input flows from on_readable through on_bytes to
 * on_message, output through queue_frame to flush. A finished start, good or bad, frees a slot for
 * start_connections. The same thread paces the sends between waits, so connection state needs no
 * lock; the atomics serve the control thread.
 */
#include "clients.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>

#include "websocket.hpp"

namespace loadgen {
namespace {

// An error as errno's text.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

Worker::Worker(Shared& s, int i) : shared(s), id(i), epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd < 0) {
        std::cerr << "relay-loadgen: epoll_create1: " << errno_text(errno) << '\n';
        std::_Exit(1);
    }
}

// The join request and the room_sizes lookup in send_one must agree on this. With 4 rooms,
// connection 9 is in room 1.
int Conn::room() const { return index_ % worker_.shared.options.rooms; }

// Returns before the connection is up; on_events goes on from there. Errors pass through fail,
// which gives back the slot start_connections took.
void Conn::start() {
    const Shared& s = worker_.shared;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket", errno);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (s.options.sources > 0) {
        // Leave the port choice to connect(), so every source address can
        // reuse the whole ephemeral range against the one target.
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(2 + index_ % s.options.sources));
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return fail("bind", errno);
    }
    // Registered once for both directions, edge-triggered: no re-arming per wait.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // run casts this pointer back, so a Conn must keep its address while registered; conns holds
    // it by unique_ptr.
    ev.data.ptr = this;
    if (::epoll_ctl(worker_.epoll_fd, EPOLL_CTL_ADD, fd_, &ev) != 0) return fail("epoll", errno);
    state_ = State::connecting;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&s.target), sizeof s.target) == 0) return on_connected();
    if (errno != EINPROGRESS) return fail("connect", errno);
}

void Conn::on_events(std::uint32_t events, std::uint64_t now) {
    if (state_ == State::closed) return;
    if (state_ == State::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return fail("connect", error);
        on_connected();
    }
    // Also reached right after connecting, as a skipped edge would not be repeated. The flag is
    // cleared first because flush may set it again.
    if (events & EPOLLOUT && waiting_writable_) {
        waiting_writable_ = false;
        flush();
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) on_readable(now);
}

void Conn::on_connected() {
    // The state must leave connecting first, or queue_frame would hold the request back without
    // writing it.
    state_ = State::upgrading;
    queue_frame(worker_.shared.upgrade_request);
}

// The buffer is shared by the worker's connections, so unused bytes move to partial_ before
// returning. With no leftover from before, frames are parsed in the buffer itself.
void Conn::on_readable(std::uint64_t now) {
    auto& buffer = worker_.read_buffer;
    while (state_ != State::closed) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;  // EWOULDBLOCK is the same on Linux
            return fail("read", errno);
        }
        if (n == 0) return fail("end of stream");
        const auto got = static_cast<std::size_t>(n);
        const std::string_view input(buffer.data(), got);
        if (!partial_.empty()) {
            partial_.append(input);
            const std::size_t used = on_bytes(partial_, now);
            partial_.erase(0, used);
        } else {
            const std::size_t used = on_bytes(input, now);
            partial_.assign(input.substr(used));
        }
        // A short read emptied the socket; the next edge reports what follows.
        if (got < buffer.size()) return;
    }
}

// Counts whole frames only; a cut one stays with the caller and is parsed again from its start.
// Frames right behind the upgrade answer are handled in the same call.
std::size_t Conn::on_bytes(std::string_view input, std::uint64_t now) {
    std::size_t used = 0;
    if (state_ == State::upgrading) {
        used = on_upgrade_answer(input);
        if (state_ == State::upgrading || state_ == State::closed) return used;
    }
    while (state_ != State::closed) {
        const Frame f = parse_frame(input.substr(used));
        if (f.step == FrameStep::incomplete) break;
        if (f.step == FrameStep::bad) {
            fail("frame");
            break;
        }
        used += f.size;
        switch (f.step) {
            case FrameStep::message:
                if (f.fin && fragment_.empty()) {
                    on_message(f.payload, now);
                } else {
                    // Pieces gather until one has fin set: "ab" without it, then "cd" with it,
                    // deliver "abcd".
                    fragment_.append(f.payload);
                    if (f.fin) {
                        const std::string message = std::move(fragment_);
                        // A moved-from string has no promised content, and the test for a whole
                        // message above needs fragment_ empty.
                        fragment_.clear();
                        on_message(message, now);
                    }
                }
                break;
            // The pong repeats the ping's payload and is not held to max_queue, which only send
            // checks.
            case FrameStep::ping: queue_frame(client_frame(0xA, f.payload)); break;
            case FrameStep::close: fail("close frame"); break;
            default: break;
        }
    }
    return used;
}

std::size_t Conn::on_upgrade_answer(std::string_view input) {
    const auto end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Bounds what partial_ gathers from a peer that never ends its headers.
        if (input.size() > 8192) fail("handshake");
        return 0;
    }
    if (!input.starts_with("HTTP/1.1 101")) {
        fail("handshake");
        return 0;
    }
    state_ = State::opening;
    return end + 4;
}

// The first character is the Engine.IO type; after a 4, the second is the Socket.IO type. A start
// goes through 0, then 40, then the room_joined event, each answered or recorded here.
void Conn::on_message(std::string_view text, std::uint64_t now) {
    if (text.empty()) return;
    switch (text[0]) {
        case '2':  // Engine.IO ping
            send("3");
            return;
        case '0':  // Engine.IO open: join the main namespace
            send("40");
            return;
        case '1': return fail("engine close");
        case '4': break;
        default: return;
    }
    if (text.size() < 2) return;
    if (text[1] == '0') {
        const Shared& s = worker_.shared;
        const std::string& key = s.keys[static_cast<std::size_t>(index_) % s.keys.size()];
        // Set before send, because a failed write inside it closes the connection and a later
        // assignment would hide that.
        state_ = State::joining;
        send("42[\"join_room\",{\"room_id\":\"" + s.options.room_prefix + std::to_string(room()) +
             "\",\"public_key\":\"" + key + "\",\"password\":\"\"}]");
        return;
    }
    if (text[1] == '4') return fail("connect refused");
    if (text[1] != '2') return;
    static constexpr std::string_view kNewMessage = "42[\"new_message\",";
    if (text.starts_with(kNewMessage)) {
        static constexpr std::string_view kField = "\"encrypted_content\":\"";
        // A plain substring search, so the field must appear exactly like this, without spaces.
        // Messages lacking it count as errors, not deliveries.
        const auto at = text.find(kField, kNewMessage.size());
        if (at == std::string_view::npos) {
            worker_.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto sent = read_stamp(text.substr(at + kField.size()));
        if (!sent) {
            worker_.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // now was read once for the whole wake-up, so a stamp made since then can be later; the
        // test keeps the unsigned difference from wrapping. 2,500,999 ns counts as 2500 us.
        const std::uint64_t us = now > *sent ? (now - *sent) / 1000 : 0;
        worker_.hist[static_cast<std::size_t>(bucket_of(us))].fetch_add(1, std::memory_order_relaxed);
        if (us > worker_.max_us.load(std::memory_order_relaxed)) worker_.max_us.store(us, std::memory_order_relaxed);
        worker_.delivered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (text.starts_with("42[\"room_joined\",")) {
        if (state_ != State::joining) return;
        // The prefix is 17 characters long, so this looks at the event's data, where error must be
        // the first key.
        if (text.substr(17).starts_with("{\"error\"")) {
            std::cerr << "relay-loadgen: join refused: " << text.substr(0, 200) << '\n';
            return finish_start(false);
        }
        state_ = State::joined;
        return finish_start(true);
    }
    if (text.starts_with("42[\"error\",")) {
        // fetch_add returns the count before this one. Errors counted above use up the five
        // printed lines too.
        if (worker_.errors.fetch_add(1, std::memory_order_relaxed) < 5)
            std::cerr << "relay-loadgen: relay error: " << text.substr(0, 200) << '\n';
        return;
    }
    worker_.other_events.fetch_add(1, std::memory_order_relaxed);
}

// max_queue counts frames, not bytes. True means queued: the write may still fail and close the
// connection within this call.
bool Conn::send(std::string_view packet) {
    if (state_ == State::closed) return false;
    if (out_.size() >= static_cast<std::size_t>(worker_.shared.options.max_queue)) return false;
    queue_frame(client_frame(0x1, packet));
    return true;
}

void Conn::queue_frame(std::string frame) {
    if (state_ == State::closed) return;
    out_.push_back(std::move(frame));
    // Before the connection is up, connect's completion writes.
    if (!waiting_writable_ && state_ != State::connecting) flush();
}

// Writes what is queued, many frames per call, until the socket would block.
void Conn::flush() {
    static constexpr std::size_t kMaxIov = 64;
    while (!out_.empty() && state_ != State::closed) {
        std::array<iovec, kMaxIov> iov{};
        std::size_t count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxIov; ++it, ++count) {
            const std::size_t skip = count == 0 ? out_offset_ : 0;
            iov[count].iov_base = it->data() + skip;
            iov[count].iov_len = it->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising a signal
        // that ends the process.
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                waiting_writable_ = true;  // the next EPOLLOUT edge goes on
                return;
            }
            return fail("write", errno);
        }
        auto left = static_cast<std::size_t>(sent);
        // Takes the sent bytes off the queue. With frames of 100 and 50, offset 30 and 90 sent, 70
        // finish the first and the offset into the second becomes 20.
        while (left > 0) {
            const std::size_t rest = out_.front().size() - out_offset_;
            if (left < rest) {
                out_offset_ += left;
                break;
            }
            left -= rest;
            out_.pop_front();
            out_offset_ = 0;
        }
    }
}

// Counts a start once. This method and fail call each other: start_reported_ stops the way back
// here, the closed state the way back into fail.
void Conn::finish_start(bool ok) {
    if (start_reported_) return;
    start_reported_ = true;
    (ok ? worker_.joined : worker_.failed).fetch_add(1, std::memory_order_relaxed);
    worker_.on_started();
    if (!ok) fail("join");
}

void Conn::fail(const char* what, int error) {
    if (state_ == State::closed) return;
    // Read before the state changes, to tell a lost connection from a failed start.
    const bool was_joined = state_ == State::joined;
    state_ = State::closed;
    const std::string why = error ? std::string(what) + ": " + errno_text(error) : std::string(what);
    if (was_joined) {
        if (worker_.closed_after_join.fetch_add(1, std::memory_order_relaxed) < 5)
            std::cerr << "relay-loadgen: connection lost (" << why << ")\n";
    } else if (!start_reported_ && worker_.failed.load(std::memory_order_relaxed) < 5) {
        std::cerr << "relay-loadgen: connection failed (" << why << ")\n";
    }
    if (!start_reported_) finish_start(false);
    // Views into partial_ end here, so callers must check the state before touching their input
    // again.
    out_.clear();
    partial_.clear();
    // Closing the descriptor takes it out of the epoll set.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Worker::run(bool busy_poll) {
    static constexpr int kMaxEvents = 256;
    static constexpr auto kTick = std::chrono::microseconds(500);
    std::array<epoll_event, kMaxEvents> events{};
    start_connections();
    auto next_pace = Clock::now();
    bool precise_wait = true;
    for (;;) {
        // Sleeps at most to the next pacing tick, to the microsecond
        // (epoll_pwait2), so senders pace as finely as they did on a timer.
        std::chrono::nanoseconds wait{0};
        if (busy_poll)
            wait = std::chrono::nanoseconds(0);
        else if (pacing.load(std::memory_order_relaxed))
            wait = std::max(std::chrono::nanoseconds::zero(), next_pace - Clock::now());
        else
            wait = std::chrono::milliseconds(50);  // looks for the control thread's pacing flag now and then
        const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
        timespec timeout{};
        timeout.tv_sec = seconds.count();
        timeout.tv_nsec = (wait - seconds).count();
        int n = precise_wait ? ::epoll_pwait2(epoll_fd, events.data(), kMaxEvents, &timeout, nullptr) : -1;
        if (n < 0 && (!precise_wait || errno == ENOSYS)) {
            // A kernel (or sandbox) without epoll_pwait2: whole milliseconds, rounded up.
            if (precise_wait) std::cerr << "relay-loadgen: no epoll_pwait2; pacing in 1 ms steps\n";
            precise_wait = false;
            // Rounding up turns 300 us into 1 ms; rounding down would give 0 and spin.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            n = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, static_cast<int>(ms));
        }
        if (n < 0 && errno != EINTR) {
            std::cerr << "relay-loadgen: epoll wait: " << errno_text(errno) << '\n';
            std::_Exit(1);
        }
        if (n > 0) {
            // One clock reading for everything this wake-up brings: it all arrived by now.
            const std::uint64_t now = now_ns();
            for (int i = 0; i < n; ++i)
                static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr)
                    ->on_events(events[static_cast<std::size_t>(i)].events, now);
        }
        if (start_more) {
            // Cleared first, since a start that fails at once sets it again inside
            // start_connections.
            start_more = false;
            start_connections();
        }
        if (pacing.load(std::memory_order_relaxed)) {
            const auto now = Clock::now();
            if (now >= next_pace) {
                pace();
                // Counted from now, so missed ticks are not repeated; pace works from elapsed time
                // and catches up by itself.
                next_pace = now + kTick;
            }
        }
    }
}

void Worker::start_connections() {
    // At least 1 per worker: a limit of 10 over 4 threads gives 2 each, and 2 over 4 still gives
    // 1.
    const int limit = std::max(1, shared.options.connect_concurrency / shared.options.threads);
    while (in_flight < limit && next_start < conns.size()) {
        // Raised before start, which may fail at once and lower it through on_started.
        ++in_flight;
        conns[next_start++]->start();
    }
}

void Worker::on_started() {
    --in_flight;
    // The next one starts after this wake-up's events, not inside this connection's.
    start_more = true;
}

// Takes the next joined connection in turn; if none has joined, nothing is sent or counted. A full
// queue drops the message rather than trying another connection.
void Worker::send_one(std::uint64_t ns) {
    for (std::size_t tries = 0; tries < conns.size(); ++tries) {
        Conn& c = *conns[next_sender];
        next_sender = (next_sender + 1) % conns.size();
        if (!c.joined()) continue;
        std::string message;
        message.reserve(64 + shared.padding.size());
        message += "42[\"send_message\",{\"encrypted_content\":\"";
        message += stamp_header(ns);
        message += shared.padding;
        message += "\",\"iv\":\"";
        message += shared.iv;
        message += "\"}]";
        if (!c.send(message)) {
            dropped_sends.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        sent.fetch_add(1, std::memory_order_relaxed);
        // Expects one delivery per connection assigned to the room, sender included, joined or
        // not: 10 connections in 4 rooms put 3 in room 0.
        expected.fetch_add(static_cast<std::uint64_t>(shared.room_sizes[static_cast<std::size_t>(c.room())]),
                           std::memory_order_relaxed);
        return;
    }
}

void Worker::pace() {
    const auto now = Clock::now();
    const double wanted = rate.load(std::memory_order_relaxed);
    // A new rate starts a fresh count; otherwise the time already elapsed would be charged at the
    // new rate.
    if (wanted != paced_rate) {
        paced_rate = wanted;
        pace_start = now;
        paced = 0;
    }
    if (paced_rate > 0 && !conns.empty()) {
        const double elapsed = std::chrono::duration<double>(now - pace_start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * paced_rate);
        // After a stall, catch up at most 50 ms worth at once rather than flooding.
        const auto burst = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(paced_rate * 0.05));
        // At 2000 per second burst is 100: with 200 due and 50 paced, paced jumps to 100 and 100
        // go out. The 50 skipped are not counted as dropped.
        if (due > paced + burst) paced = due - burst;
        const std::uint64_t ns = now_ns();
        // One stamp serves the batch, so time spent behind earlier sends shows up as latency.
        for (; paced < due; ++paced) send_one(ns);
    }
}

}  // namespace loadgen
