#pragma once
// A WebSocket connection once its upgrade request is read: the 101 answer,
// client frames through WsFrameParser up to the engine session, and the
// session's frames out in batches, each batch one gather write.
//
// Most connections are idle most of the time, and there are many of them, so
// an idle one holds no buffer and no timer: over plain TCP it waits for the
// socket to become readable and then reads into a buffer of the thread's;
// only a frame or message cut across reads is kept (by the parser). Over TLS
// it reads into a small buffer of its own. A timer exists only while closing.
//
// Runs on its own strand, the stream's executor; write/close/shutdown may be
// called from any thread and post there.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include "engine_session.hpp"
#include "server_core.hpp"
#include "uring_writer.hpp"
#include "ws_frame.hpp"
#include "ws_handshake.hpp"

namespace kelvarin::sio {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WsStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// A plain WebSocket's socket, its strand in its type: a socket on an
// any_io_executor keeps a heap copy of the strand, per connection.
using WsSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, WsStrand>;

inline constexpr std::size_t kWsThreadReadBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kWsTlsReadBytes = std::size_t{4} * 1024;
// How long a closing connection waits to flush its close frame, and then
// for the client's close frame or EOF.
inline constexpr std::chrono::milliseconds kWsCloseWait{2000};
// Bounds one batch, so a flood of frames still lets reads and other
// sessions' handlers in between writes.
inline constexpr std::size_t kWsMaxBatchFrames = 256;

// The plain-TCP read buffer, one per thread: a connection uses it only while
// it parses what one read brought.
inline std::span<char> ws_thread_read_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(kWsThreadReadBytes);
    return {buffer.get(), kWsThreadReadBytes};
}

// Moves an accepted socket onto a WsSocket, on the same strand when it has one.
inline WsSocket to_ws_socket(TcpSocket socket, boost::asio::io_context& io, boost::system::error_code& ec) {
    const auto* strand = socket.get_executor().target<WsStrand>();
    WsSocket out(strand ? *strand : boost::asio::make_strand(io));
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return out;
    const auto fd = socket.release(ec);
    if (ec) return out;
    out.assign(protocol, fd, ec);
    return out;
}

template <class Stream>
class WsTransport final : public WsLink, public Stoppable, public std::enable_shared_from_this<WsTransport<Stream>> {
    static_assert(std::is_same_v<Stream, WsSocket> || std::is_same_v<Stream, TlsStream>);
    static constexpr bool kPlain = std::is_same_v<Stream, WsSocket>;

public:
    WsTransport(std::shared_ptr<ServerCore> core, Stream&& stream)
        : core_(std::move(core)), stream_(std::move(stream)), parser_(core_->options.max_payload) {}
    // The connection of another loop's link, moved here; `parser` holds
    // what it had of a frame cut across reads.
    WsTransport(std::shared_ptr<ServerCore> core, Stream&& stream, WsFrameParser&& parser)
        : core_(std::move(core)), stream_(std::move(stream)), parser_(std::move(parser)) {}

    ~WsTransport() override { core_->untrack(*this); }
    WsTransport(const WsTransport&) = delete;
    WsTransport& operator=(const WsTransport&) = delete;
    WsTransport(WsTransport&&) = delete;
    WsTransport& operator=(WsTransport&&) = delete;

    std::shared_ptr<Stoppable> lock() override { return this->weak_from_this().lock(); }

    auto executor() { return stream_.get_executor(); }

    // Answers the upgrade (`key` already checked), then joins `existing` as
    // an upgrade probe or opens a new WebSocket-only session on `route`.
    // `early` holds bytes the client sent after its request, read with it.
    // On the transport's strand.
    void accept(std::string_view key, const std::string& remote, std::shared_ptr<EngineSession> existing,
                std::size_t route, std::string early) {
        core_->track(*this);
        if constexpr (kPlain) {
            boost::system::error_code ec;
            stream_.non_blocking(true, ec);
            if (ec) return close_socket();
            choose_writer();
        }
        // The answer leaves first: whatever the session sends is queued behind it.
        control_ = websocket_upgrade_response(key);
        if (existing) {
            session_ = existing;
            existing->attach_probe(this->shared_from_this());
        } else {
            if (core_->stopping()) return close_socket();
            // Over plain TCP the session shares the connection's strand: one
            // strand less per connection, and nothing of either ever waits
            // for the other.
            std::optional<EngineSession::Strand> strand;
            if constexpr (kPlain) strand.emplace(stream_.get_executor());
            auto session = core_->create_session(route, remote, true, strand ? &*strand : nullptr);
            session_ = session;
            session->start(this->shared_from_this());
        }
        write_next();
        if (!early.empty()) {
            on_bytes(std::span<char>(early.data(), early.size()));
            if (paused_ || closed()) return;
        }
        read();
    }

    void write(std::vector<OutFrame> frames) override {
        boost::asio::post(executor(), [self = this->shared_from_this(), frames = std::move(frames)]() mutable {
            if (self->close_frame_queued()) return;
            if (self->out_.empty())
                self->out_.swap(frames);
            else
                for (auto& f : frames) self->out_.push_back(std::move(f));
            self->write_next();
        });
    }

    void close() override {
        boost::asio::post(executor(), [self = this->shared_from_this()] {
            self->session_told_ = true;  // it is the session asking
            self->close_when_drained();
        });
    }

    // ---- moving to another loop (plain TCP only)

    bool begin_move() override {
        if constexpr (!kPlain) {
            return false;
        } else {
            if (phase_ != Phase::open || move_ != MoveStep::none) return false;
            move_ = MoveStep::asked;
            post_quiet_check();
            return true;
        }
    }

    void cancel_move() override {
        if (move_ != MoveStep::asked) return;
        move_ = MoveStep::none;
        if (!paused_) read();
    }

    std::shared_ptr<WsLink> move_to(const WsStrand& strand, const std::shared_ptr<EngineSession>& session) override {
        if constexpr (!kPlain) {
            return nullptr;
        } else {
            move_ = MoveStep::gone;
            // Nothing more happens here: handlers still on their way find
            // the link closed, and the session asked for this.
            phase_ = Phase::closed;
            session_told_ = true;
            boost::system::error_code ec;
            const auto protocol = stream_.local_endpoint(ec).protocol();
            // Cancels the readiness wait; its handler finds the link closed.
            const int fd = ec ? -1 : stream_.release(ec);
            std::shared_ptr<WsTransport> next;
            if (!ec) {
                WsSocket socket(strand);
                socket.assign(protocol, fd, ec);
                if (ec)
                    ::close(fd);
                else
                    next = std::make_shared<WsTransport>(core_, std::move(socket), std::move(parser_));
            }
            if (!next) {
                boost::system::error_code ignored;
                stream_.close(ignored);
                session->transport_closed(this, "transport error");
                core_->untrack(*this);
                return nullptr;
            }
            next->session_ = session;
            // Tracked before this one leaves, so a stop never finds neither.
            core_->track(*next);
            core_->untrack(*this);
            boost::asio::post(next->executor(), [next] { next->resume_after_move(); });
            return next;
        }
    }

    void shutdown(bool force) override {
        if (!force) return;  // the session closes it
        boost::asio::post(executor(), [self = this->shared_from_this()] {
            self->tell_session("transport close");
            self->close_socket();
        });
    }

private:
    // The connection's life; it only ever moves forward.
    enum class Phase : std::uint8_t {
        open,
        draining,       // the session asked to close: its frames first, then ours
        close_queued,   // our close frame waits in control_
        close_writing,  // ... is in the batch being written
        close_sent,     // ... has left; the client's answer or EOF is awaited
        closed,         // the socket is closed
    };
    // Why it closes, which decides what follows our close frame: nothing to
    // wait for after the client's own close, a half-close after a protocol
    // error, otherwise the client's answer (bounded by the close timer).
    enum class CloseCause : std::uint8_t { none, session, peer, protocol_error };

    // One gather write: control bytes first (the handshake answer, pongs, the
    // close frame), then header/payload pairs over the frames' shared bytes.
    struct Batch {
        std::string control;
        std::string headers;
        std::vector<boost::asio::const_buffer> buffers;
        std::size_t frames_begin = 0, frames_end = 0;
        std::size_t at = 0, offset = 0;  // progress of a partial write
        // A send in the ring reads these until it completes.
        std::vector<iovec> iov;
        msghdr message{};
    };

    // A move asked for: the link is quiet once the session has handled what
    // was read, what it handed over is written and nothing of ours waits.
    enum class MoveStep : std::uint8_t { none, asked, gone };

    // Checked in a handler of its own, so that the hand-over (which ends
    // this link) never runs inside one of its other steps.
    void post_quiet_check() {
        boost::asio::post(executor(), [self = this->shared_from_this()] { self->check_quiet(); });
    }

    void check_quiet() {
        if (move_ != MoveStep::asked || phase_ != Phase::open || paused_ || writing() || !control_.empty() ||
            next_ != out_.size())
            return;
        if (auto session = session_.lock()) session->link_quiet(this);
    }

    // The first handler on the new loop.
    void resume_after_move() {
        if (closed()) return;
        boost::system::error_code ec;
        stream_.non_blocking(true, ec);
        if (ec) {
            tell_session("transport error");
            return close_socket();
        }
        choose_writer();
        write_next();
        read();
    }

    void choose_writer() {
        if constexpr (kPlain) {
            if (core_->io_backend != IoBackend::io_uring) return;
            auto& writer = boost::asio::use_service<UringWriter>(stream_.get_executor().get_inner_executor().context());
            // A loop whose ring cannot be had (the start judged the main
            // loop's only) writes with sendmsg, and says so once.
            if (const std::string& why = writer.open(); why.empty())
                uring_ = &writer;
            else if (writer.take_failure_notice())
                core_->notice(NoticeLevel::warning, "an event loop writes to sockets with epoll, not io_uring: " + why);
        }
    }

    auto& socket() {
        if constexpr (kPlain)
            return stream_;
        else
            return boost::beast::get_lowest_layer(stream_).socket();
    }

    // ---- reading ----

    // Reads until the session has packets to handle (it calls back to read
    // on) or nothing more is there.
    void read() {
        paused_ = false;
        if (closed()) return;
        if (move_ == MoveStep::asked) return post_quiet_check();
        if constexpr (kPlain) {
            arm_read_wait();
            const auto buffer = ws_thread_read_buffer();
            while (readable_ && !closed() && !paused_) {
                boost::system::error_code ec;
                const std::size_t n = stream_.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
                if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                    readable_ = false;
                    return;
                }
                if (ec) return on_read_failed();
                // A short read emptied the socket; the wait armed before it
                // reports whatever comes next.
                if (n < buffer.size()) readable_ = false;
                on_bytes(buffer.first(n));
            }
        } else {
            if (read_pending_) return;
            if (!tls_buffer_) tls_buffer_ = std::make_unique<char[]>(kWsTlsReadBytes);
            read_pending_ = true;
            stream_.async_read_some(boost::asio::buffer(tls_buffer_.get(), kWsTlsReadBytes),
                                    [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                        self->read_pending_ = false;
                                        if (self->closed()) return;
                                        if (ec) return self->on_read_failed();
                                        self->on_bytes(std::span<char>(self->tls_buffer_.get(), n));
                                        if (!self->paused_) self->read();
                                    });
        }
    }

    // Armed before each read (the reactor reports only new readiness, so a
    // wait armed later could miss bytes that came in between); a short read
    // then means nothing more is there until the wait fires.
    void arm_read_wait() {
        if (read_pending_ || closed()) return;
        read_pending_ = true;
        stream_.async_wait(boost::asio::socket_base::wait_read,
                           [self = this->shared_from_this()](boost::system::error_code ec) {
                               self->read_pending_ = false;
                               if (self->closed()) return;
                               if (ec) return self->on_read_failed();
                               self->readable_ = true;
                               // While the session is busy the bytes wait; read() re-arms.
                               if (!self->paused_) self->read();
                           });
    }

    void on_bytes(std::span<char> input) {
        auto session = session_.lock();
        std::vector<EnginePacket> packets;
        while (auto event = parser_.next(input)) {
            switch (event->type) {
                case WsEvent::Type::text:
                case WsEvent::Type::binary:
                    // A closing connection takes no more messages.
                    if (!session || phase_ != Phase::open || session_told_) break;
                    if (event->type == WsEvent::Type::binary) {
                        packets.push_back({EnginePacketType::message, std::string(event->payload), true});
                    } else if (auto packet = decode_text_packet(event->payload)) {
                        packets.push_back(std::move(*packet));
                    } else {
                        // The session closes the link after the packets before it.
                        core_->counters.protocol_errors++;
                        deliver(session, std::move(packets));
                        packets.clear();
                        tell_session("parse error");
                    }
                    break;
                case WsEvent::Type::ping: queue_control(encode_control_frame(WsOpcode::pong, event->payload)); break;
                case WsEvent::Type::pong: break;
                case WsEvent::Type::close:
                    deliver(session, std::move(packets));
                    packets.clear();
                    on_peer_close(event->code);
                    break;
                case WsEvent::Type::error:
                    deliver(session, std::move(packets));
                    packets.clear();
                    core_->counters.protocol_errors++;
                    tell_session("transport error");
                    fail(event->code);
                    break;
            }
        }
        deliver(session, std::move(packets));
        if (!control_.empty()) write_next();
        // After the client's close or a protocol error only EOF is awaited,
        // and the parser drops whatever else comes.
    }

    // Hands packets to the session; reading waits until it has handled them,
    // so a client that sends faster than the application handles is slowed
    // down by TCP instead of queueing without bound.
    void deliver(const std::shared_ptr<EngineSession>& session, std::vector<EnginePacket>&& packets) {
        if (packets.empty() || !session) return;
        paused_ = true;
        session->receive(std::move(packets), this, [self = this->shared_from_this()] {
            boost::asio::post(self->executor(), [self] { self->read(); });
        });
    }

    void on_read_failed() {
        if (closed()) return;
        tell_session("transport close");
        close_socket();
    }

    // The client closes: answer with its code, then end the connection.
    void on_peer_close(std::uint16_t code) {
        tell_session("transport close");
        if (close_frame_queued()) {
            // Our own close crossed theirs; done once ours has left.
            cause_ = CloseCause::peer;
            if (phase_ == Phase::close_sent) close_socket();
            return;
        }
        start_close(CloseCause::peer,
                    code == ws_close::no_status ? encode_control_frame(WsOpcode::close, {}) : encode_close_frame(code));
    }

    // A protocol error: the close frame with its code, then the end.
    void fail(std::uint16_t code) {
        if (close_frame_queued()) return;
        start_close(CloseCause::protocol_error, encode_close_frame(code));
    }

    void tell_session(const char* reason) {
        if (session_told_) return;
        session_told_ = true;
        if (auto session = session_.lock()) session->transport_closed(this, reason);
    }

    // ---- the close, as named transitions of phase_ ----

    bool closed() const { return phase_ == Phase::closed; }
    // Our close frame is queued, being written or gone (or the socket is).
    bool close_frame_queued() const { return phase_ >= Phase::close_queued; }
    bool writing() const { return batch_ != nullptr; }

    // open -> draining: the session asked; what it handed over still goes
    // out, then our close frame (write_next queues it).
    void close_when_drained() {
        if (phase_ != Phase::open) return;
        phase_ = Phase::draining;
        cause_ = CloseCause::session;
        arm_close_timer();
        write_next();
    }

    // open|draining -> close_queued, dropping what the session still had to
    // send: the peer closed or broke the protocol.
    void start_close(CloseCause cause, const std::string& frame) {
        cause_ = cause;
        drop_unsent();
        queue_close(frame);
        arm_close_timer();
        write_next();
    }

    void queue_close(const std::string& frame) {
        control_ += frame;
        phase_ = Phase::close_queued;
    }

    // ---- writing ----

    void queue_control(const std::string& frame) {
        if (close_frame_queued()) return;
        control_ += frame;
    }

    // Frames not yet in a batch are dropped once the connection closes.
    void drop_unsent() {
        if (next_ < out_.size()) out_.resize(next_);
    }

    void write_next() {
        while (!writing() && !closed()) {
            if (phase_ == Phase::draining && next_ == out_.size()) queue_close(encode_close_frame(ws_close::normal));
            // Nothing of ours follows our close frame.
            const std::size_t end = close_frame_queued() ? next_ : std::min(out_.size(), next_ + kWsMaxBatchFrames);
            if (control_.empty() && end == next_) {
                if (next_ == out_.size()) {
                    // Drained: keep nothing (the shared bytes included).
                    std::vector<OutFrame>().swap(out_);
                    next_ = 0;
                    if (move_ == MoveStep::asked) post_quiet_check();
                }
                return;
            }
            batch_ = make_batch(end);
            if constexpr (kPlain) {
                if (uring_ && send_batch_in_ring()) return;
                const auto ec = send_batch();
                if (ec == boost::asio::error::would_block) return wait_writable();
                finish_batch(ec);
            } else {
                boost::asio::async_write(stream_, batch_->buffers,
                                         [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                             self->finish_batch(ec);
                                             self->write_next();
                                         });
                return;
            }
        }
    }

    std::unique_ptr<Batch> make_batch(std::size_t end) {
        auto batch = std::make_unique<Batch>();
        batch->control = std::move(control_);
        control_ = std::string();
        if (phase_ == Phase::close_queued) phase_ = Phase::close_writing;
        batch->frames_begin = next_;
        batch->frames_end = end;
        const std::size_t count = end - next_;
        batch->buffers.reserve(1 + 2 * count);
        // Sized up front: the buffers point into it.
        batch->headers.resize(count * kMaxFrameHeader);
        if (!batch->control.empty()) batch->buffers.emplace_back(batch->control.data(), batch->control.size());
        auto* header = reinterpret_cast<unsigned char*>(batch->headers.data());
        for (std::size_t i = next_; i < end; ++i) {
            const auto& frame = out_[i];
            const std::size_t size = frame.size();
            const std::size_t used =
                encode_frame_header(header, frame.binary ? WsOpcode::binary : WsOpcode::text, size);
            batch->buffers.emplace_back(header, used);
            header += used;
            if (size) batch->buffers.emplace_back(frame.bytes->data(), size);
        }
        next_ = end;
        return batch;
    }

    // Writes as much of the batch as the socket takes now, in as few calls
    // as the buffers allow; would_block when it has to wait.
    boost::system::error_code send_batch() {
        static constexpr std::size_t kMaxIov = 1024;
        auto& b = *batch_;
        const int fd = socket().native_handle();
        while (b.at < b.buffers.size()) {
            iovec iov[kMaxIov];
            std::size_t count = 0;
            for (std::size_t i = b.at; i < b.buffers.size() && count < kMaxIov; ++i, ++count) {
                const std::size_t skip = i == b.at ? b.offset : 0;
                iov[count].iov_base = const_cast<char*>(static_cast<const char*>(b.buffers[i].data())) + skip;
                iov[count].iov_len = b.buffers[i].size() - skip;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (sent < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN) return boost::asio::error::would_block;
#if EWOULDBLOCK != EAGAIN  // the same value on Linux
                if (error == EWOULDBLOCK) return boost::asio::error::would_block;
#endif
                return {error, boost::system::system_category()};
            }
            advance(b, static_cast<std::size_t>(sent));
        }
        return {};
    }

    static void advance(Batch& b, std::size_t sent) {
        while (sent > 0) {
            const std::size_t rest = b.buffers[b.at].size() - b.offset;
            if (sent < rest) {
                b.offset += sent;
                break;
            }
            sent -= rest;
            ++b.at;
            b.offset = 0;
        }
    }

    // Hands what is left of the batch to the loop's ring, which sends it
    // together with the other sockets' batches of this pass (and, when the
    // socket is full, waits in the kernel for room); false when it cannot
    // take it and the batch is to be written here.
    bool send_batch_in_ring() {
        auto& b = *batch_;
        const std::size_t count = b.buffers.size() - b.at;
        if (count > UringWriter::kMaxIov) return false;
        b.iov.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& buffer = b.buffers[b.at + i];
            const std::size_t skip = i == 0 ? b.offset : 0;
            b.iov[i].iov_base = const_cast<char*>(static_cast<const char*>(buffer.data())) + skip;
            b.iov[i].iov_len = buffer.size() - skip;
        }
        b.message.msg_iov = b.iov.data();
        b.message.msg_iovlen = b.iov.size();
        const auto ticket =
            uring_->send(socket().native_handle(), b.message, this->shared_from_this(),
                         [](void* self, int result) { static_cast<WsTransport*>(self)->ring_sent(result); });
        if (!ticket) return false;
        ticket_ = *ticket;
        in_ring_ = true;
        return true;
    }

    // The ring's send of batch_ ended: `result` bytes went, or -errno.
    void ring_sent(int result) {
        in_ring_ = false;
        if (closed()) {
            // Kept open while the kernel held it, so its number could not
            // be reused under a send still in the ring.
            boost::system::error_code ignored;
            socket().close(ignored);
            return finish_batch({});
        }
        boost::system::error_code ec;
        if (result == -EAGAIN) return wait_writable();  // EWOULDBLOCK is the same on Linux
        if (result < 0) {
            ec = {-result, boost::system::system_category()};
        } else {
            advance(*batch_, static_cast<std::size_t>(result));
            // A short send: the socket is full, and the rest waits in the
            // ring for room (one send in flight still).
            if (batch_->at < batch_->buffers.size()) {
                if (send_batch_in_ring()) return;
                ec = send_batch();
                if (ec == boost::asio::error::would_block) return wait_writable();
            }
        }
        finish_batch(ec);
        write_next();
    }

    void wait_writable() {
        socket().async_wait(boost::asio::socket_base::wait_write,
                            [self = this->shared_from_this()](boost::system::error_code ec) {
                                if (!ec && !self->closed()) {
                                    ec = self->send_batch();
                                    if (ec == boost::asio::error::would_block) return self->wait_writable();
                                }
                                self->finish_batch(ec);
                                self->write_next();
                            });
    }

    void finish_batch(boost::system::error_code ec) {
        auto batch = std::move(batch_);
        if (ec || closed()) {
            out_.clear();
            next_ = 0;
            if (!closed()) {
                tell_session("transport error");
                close_socket();
            }
            return;
        }
        auto session = session_.lock();
        for (std::size_t i = batch->frames_begin; i < batch->frames_end; ++i) {
            const std::size_t size = out_[i].size();
            out_[i] = OutFrame{};
            if (session) session->frame_written(this, size);
        }
        if (phase_ == Phase::close_writing) on_close_sent();
    }

    void on_close_sent() {
        phase_ = Phase::close_sent;
        if (cause_ == CloseCause::peer) return close_socket();
        boost::system::error_code ignored;
        // After a protocol error the stream cannot be read on: the client
        // sees our close and EOF, and ends its side.
        if (cause_ == CloseCause::protocol_error) socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
        arm_close_timer();
    }

    // Bounds the close: first the frames still to flush and our close frame
    // (a client that reads nothing holds them up), then the client's answer.
    void arm_close_timer() {
        if (closed()) return;
        if (!close_timer_) close_timer_ = std::make_unique<boost::asio::steady_timer>(executor());
        close_timer_->expires_after(kWsCloseWait);  // cancels an earlier wait
        close_timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close_socket();
        });
    }

    void close_socket() {
        if (closed()) return;
        phase_ = Phase::closed;
        if (close_timer_) close_timer_->cancel();
        boost::system::error_code ignored;
        // No TLS close_notify: the peer either went or gets a reset.
        socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
        if constexpr (kPlain) {
            if (in_ring_) {
                // The descriptor closes once the kernel lets go of the send
                // (ring_sent); the shutdown has already made it fail.
                uring_->cancel(ticket_);
                return;
            }
        }
        socket().close(ignored);
        if (!writing()) {
            std::vector<OutFrame>().swap(out_);
            next_ = 0;
        }
    }

    std::shared_ptr<ServerCore> core_;
    Stream stream_;
    WsFrameParser parser_;
    struct NoBuffer {};
    [[no_unique_address]] std::conditional_t<kPlain, NoBuffer, std::unique_ptr<char[]>> tls_buffer_;
    // Plain TCP with io_uring: the loop's ring, and our send in it.
    UringWriter* uring_ = nullptr;
    UringWriter::Ticket ticket_ = 0;
    // Weak: the session owns its link, not the other way round.
    std::weak_ptr<EngineSession> session_;
    std::vector<OutFrame> out_;  // frames from next_ on are not yet in a batch
    std::size_t next_ = 0;
    std::string control_;           // control frames waiting for the next batch
    std::unique_ptr<Batch> batch_;  // the batch being written
    std::unique_ptr<boost::asio::steady_timer> close_timer_;
    Phase phase_ = Phase::open;
    CloseCause cause_ = CloseCause::none;
    // Reading, beside the phase.
    bool paused_ = false;        // the session is handling what was read
    bool read_pending_ = false;  // plain: a readiness wait is armed; TLS: a read is in flight
    bool readable_ = true;       // plain: the socket may have bytes to read
    bool session_told_ = false;  // the session knows the transport is going
    bool in_ring_ = false;       // batch_ is being sent by the ring
    MoveStep move_ = MoveStep::none;
};

}  // namespace kelvarin::sio
