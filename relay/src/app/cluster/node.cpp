/*
 * Runs a node's TCP links to the other nodes of its cluster. ClusterNode is a thin front for
 * NodeCore, which accepts connections, holds a Dialer for each higher-numbered peer and knows
 * which links are up. A connection is a Link that passes through hello, auth and up to closed;
 * what it reads goes through on_frame and dispatch to the Relay, and what the Relay sends goes
 * through send_to_all or send_to into the link's queue. A link's state belongs to its socket's
 * strand, while its queue has a mutex because frames come from any thread.
 */
#include "node.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "../log.hpp"
#include "../relay.hpp"
#include "node_auth.hpp"

namespace kelvarin::relay::cluster {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using FramePtr = std::shared_ptr<const std::string>;

// Encoded once and shared, so a frame for many links is held in memory once and lives until the
// last of them has written it.
FramePtr make_frame(const Frame& frame) { return std::make_shared<const std::string>(encode_frame(frame)); }

std::string show(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // An IPv6 address contains colons itself, so brackets set it apart from the port.
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

void log_link(const std::string& text) { log_line("kelvarin-relay: node link " + text); }

}  // namespace

class Link;

// Shared by its links, dialers and pending handlers, so it can outlive the ClusterNode that made
// it. The io_context and the Relay are held by reference and must still exist when the last
// handler runs.
class NodeCore : public std::enable_shared_from_this<NodeCore> {
public:
    NodeCore(asio::io_context& io_context, NodeOptions node_options, Relay& chat)
        : io(io_context), options(std::move(node_options)), relay(chat), acceptor_(asio::make_strand(io_context)) {}

    asio::io_context& io;
    const NodeOptions options;
    Relay& relay;
    // Set once by stop() and not cleared again; a stopped core cannot be restarted.
    std::atomic<bool> stopped{false};
    // Counted with relaxed order: they are only reported as metrics, and no other data depends on
    // them.
    std::atomic<std::uint64_t> frames_in{0}, frames_out{0}, links_refused{0}, links_lost{0};

    void listen();
    void start();
    void stop();
    std::optional<tcp::endpoint> local_endpoint() const;

    void track(const std::shared_ptr<Link>& link);
    void link_up(const std::shared_ptr<Link>& link);
    void link_down(const std::shared_ptr<Link>& link, const std::string& why);
    void dispatch(const std::shared_ptr<Link>& link, Frame& frame);

    void send_to_all(const Frame& frame);
    void send_to(const std::vector<NodeId>& nodes, const Frame& frame);
    // Asked anew for each connection, so the option can spread links over several loops; without
    // it they run on io.
    asio::io_context& link_loop() { return options.link_loop ? options.link_loop() : io; }
    std::size_t links_up() const {
        std::shared_lock lock(links_mutex_);
        return up_.size();
    }

private:
    // Serialises a node's frames with the replacement of its link, so no
    // frame of a link that is gone changes the membership afterwards.
    struct Slot {
        // Held during the calls into the Relay. Where links_mutex_ is needed too, this one is
        // taken first; the reverse order could deadlock.
        std::mutex mutex;
        // The one link whose frames count for this node; null while there is none.
        std::shared_ptr<Link> current;
    };
    Slot& slot(NodeId node);
    void accept();

    tcp::acceptor acceptor_;
    bool listening_ = false;
    std::mutex slots_mutex_;
    // Slots are not erased, so a reference from slot() stays valid after slots_mutex_ is released.
    std::map<NodeId, std::unique_ptr<Slot>> slots_;
    mutable std::shared_mutex links_mutex_;
    // Follows Slot::current, but can be read without the slot's mutex, so sending does not wait
    // for a frame that is being handled.
    std::map<NodeId, std::shared_ptr<Link>> up_;
    std::mutex tracked_mutex_;
    // Weak, so the list does not keep ended links alive. It also covers links still in their
    // handshake, which up_ does not know.
    std::vector<std::weak_ptr<Link>> tracked_;
    // Each dialer holds the core and the core holds the dialers, until stop() empties this list.
    std::vector<std::shared_ptr<class Dialer>> dialers_;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    Link(std::shared_ptr<NodeCore> core, tcp::socket socket, Role role, NodeId expected, std::string description,
         std::function<void(bool was_up)> on_closed)
        : core_(std::move(core)),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          role_(role),
          expected_(expected),
          description_(std::move(description)),
          on_closed_(std::move(on_closed)) {}

    // Separate from the constructor because shared_from_this needs an owning shared_ptr. Posting
    // puts all that follows on the socket's strand.
    void start() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->last_heard_ = Clock::now();
            try {
                self->nonce_ = new_nonce();
            } catch (const std::exception& e) {
                return self->fail(e.what());
            }
            // Both sides send their hello at once, without waiting for the other's.
            self->send(make_frame(Hello{kProtocolVersion, self->core_->options.id, self->nonce_}));
            self->read_header();
            // Started with the handshake, so a peer that connects and says nothing is dropped
            // after link_timeout as well.
            self->tick();
        });
    }

    // Queues a frame; any thread, never blocks.
    void send(FramePtr frame) {
        bool start = false;
        bool overflow = false;
        {
            std::lock_guard lock(write_mutex_);
            // Frames for a closing link are dropped without a word; the end of the link itself is
            // reported elsewhere.
            if (write_closed_) return;
            // queued_bytes_ still includes the batch being written. With a limit of 1000 bytes and
            // 900 outstanding, a frame of 200 closes the link instead of being queued.
            if (queued_bytes_ + frame->size() > core_->options.max_queued_bytes) {
                write_closed_ = overflow = true;
            } else {
                queued_bytes_ += frame->size();
                queue_.push_back(std::move(frame));
                core_->frames_out.fetch_add(1, std::memory_order_relaxed);
                // exchange returns the old value, so only the sender that finds the writer idle
                // starts it. Two writes at once could mix their bytes on the stream.
                start = !std::exchange(writing_, true);
            }
        }
        if (overflow) {
            // Only links that are up get more than their handshake, so the peer is known.
            log_link("with node " + std::to_string(peer_.load()) + " closed: the peer does not read its frames");
            close();
        } else if (start) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->write_some(); });
        }
    }

    // Any thread.
    void close() {
        // Closing the socket makes the pending read end with an error, and its handler then runs
        // finish(), which does the rest of the cleanup.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
            self->timer_.cancel();
        });
    }

    NodeId peer() const { return peer_.load(); }

private:
    enum class State { hello, auth, up, closed };

    void read_header() {
        asio::async_read(socket_, asio::buffer(header_),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             // Errors of the connection go straight to finish(); a peer that
                             // breaks the protocol goes through fail(), which logs the reason
                             // first.
                             if (ec) return self->finish(ec == asio::error::eof ? "the peer closed it" : ec.message());
                             const auto length = frame_length(self->header_);
                             if (!length) return self->fail("frame length out of bounds");
                             // The length has passed frame_length, so body_ stays within
                             // kMaxFrameBytes.
                             self->body_.resize(*length);
                             self->read_body();
                         });
    }

    void read_body() {
        asio::async_read(socket_, asio::buffer(body_),
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             if (ec) return self->finish(ec == asio::error::eof ? "the peer closed it" : ec.message());
                             // Only a complete frame counts as a sign of life; single bytes
                             // trickling in do not.
                             self->last_heard_ = Clock::now();
                             self->core_->frames_in.fetch_add(1, std::memory_order_relaxed);
                             self->on_frame();
                             // The next read starts only after the frame is handled. That keeps a
                             // link's frames in order and body_ unchanged meanwhile, and it slows
                             // a peer that sends faster than this node can handle.
                             if (self->state_ != State::closed) self->read_header();
                         });
    }

    // The state decides which frame may come next. A member or event frame before State::up ends
    // the link, so it does not reach the Relay.
    void on_frame() {
        auto decoded = decode_frame(body_);
        if (const auto* error = std::get_if<FrameError>(&decoded)) return fail(error->what);
        Frame& frame = std::get<Frame>(decoded);
        switch (state_) {
            case State::hello: {
                const auto* hello = std::get_if<Hello>(&frame);
                if (!hello) return fail("expected a hello");
                if (hello->version != kProtocolVersion)
                    return fail("the peer speaks node-link version " + std::to_string(hello->version));
                if (hello->node == core_->options.id) return fail("the peer has this node's own id");
                // A dialer knows which node it called; an acceptor has only the id the peer gives,
                // which goes into the MACs that follow.
                if (role_ == Role::dialer && hello->node != expected_)
                    return fail("the peer is node " + std::to_string(hello->node) + ", not node " +
                                std::to_string(expected_));
                peer_ = hello->node;
                peer_nonce_ = hello->nonce;
                // Role, id and nonce are given sender first: here this node's own, then the
                // peer's. The check below swaps them, since there the peer is the sender; both
                // orders must match or no link comes up.
                send(make_frame(Auth{link_mac(core_->options.secret, role_, core_->options.id, peer_.load(), nonce_,
                                              peer_nonce_)}));
                state_ = State::auth;
                return;
            }
            case State::auth: {
                const auto* auth = std::get_if<Auth>(&frame);
                if (!auth) return fail("expected an authentication");
                const Role theirs = role_ == Role::dialer ? Role::acceptor : Role::dialer;
                if (!macs_equal(auth->mac,
                                link_mac(core_->options.secret, theirs, peer_.load(), core_->options.id, peer_nonce_, nonce_))) {
                    core_->links_refused.fetch_add(1, std::memory_order_relaxed);
                    // Set before fail(), which chooses the wording of its log line by it.
                    refused_ = true;
                    return fail("authentication failed");
                }
                state_ = State::up;
                description_ = "with node " + std::to_string(peer_.load()) + " (" + remote_text() + ")";
                core_->link_up(shared_from_this());
                return;
            }
            case State::up:
                if (std::holds_alternative<Hello>(frame) || std::holds_alternative<Auth>(frame))
                    return fail("unexpected handshake frame");
                // read_body has already refreshed last_heard_, which is all a heartbeat is for.
                if (std::holds_alternative<Heartbeat>(frame)) return;
                // An exception from the Relay ends this one link instead of escaping into the
                // thread that runs the loop.
                try {
                    core_->dispatch(shared_from_this(), frame);
                } catch (const std::exception& e) {
                    return fail(std::string("error while handling a frame: ") + e.what());
                }
                return;
            case State::closed:
                return;
        }
    }

    std::string remote_text() const {
        boost::system::error_code ec;
        const auto endpoint = socket_.remote_endpoint(ec);
        return ec ? std::string("unknown address") : show(endpoint);
    }

    // Checks for silence once per heartbeat, so the end can come up to one heartbeat late: with a
    // heartbeat of 5 s and a timeout of 12 s, a peer silent from the start passes at 5 and 10 s
    // and is dropped at 15 s.
    void tick() {
        timer_.expires_after(core_->options.heartbeat);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // cancel() has no effect on a handler that is already queued, so the state is tested
            // as well as the error.
            if (ec || self->state_ == State::closed) return;
            if (Clock::now() - self->last_heard_ > self->core_->options.link_timeout)
                return self->fail(self->state_ == State::up ? "the peer went silent" : "no handshake in time");
            if (self->state_ == State::up) self->send(make_frame(Heartbeat{}));
            self->tick();
        });
    }

    // Takes up to 64 frames under the lock and writes them in one operation without it, so senders
    // do not wait for the network.
    void write_some() {
        std::size_t bytes = 0;
        {
            std::lock_guard lock(write_mutex_);
            while (!queue_.empty() && batch_.size() < 64) {
                bytes += queue_.front()->size();
                batch_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        buffers_.clear();
        // The buffers only point into the frames, so batch_ has to keep them until the write
        // completes.
        for (const auto& frame : batch_) buffers_.emplace_back(frame->data(), frame->size());
        asio::async_write(socket_, buffers_,
                          [self = shared_from_this(), bytes](const boost::system::error_code& ec, std::size_t) {
                              self->batch_.clear();
                              bool more;
                              {
                                  std::lock_guard lock(self->write_mutex_);
                                  // Given back only now, so the limit in send() counts bytes that
                                  // are queued or being written.
                                  self->queued_bytes_ -= bytes;
                                  more = !ec && !self->queue_.empty();
                                  // Cleared under the same lock that found the queue empty.
                                  // Otherwise a frame queued in between would see a busy writer
                                  // and lie there until the next one.
                                  if (!more) self->writing_ = false;
                              }
                              if (ec) {
                                  // The read side sees the closed socket and ends the link.
                                  boost::system::error_code ignored;
                                  self->socket_.close(ignored);
                                  return;
                              }
                              if (more) self->write_some();
                          });
    }

    void fail(const std::string& why) {
        if (state_ == State::closed) return;
        if (refused_)
            log_link(description_ + " refused: " + why);
        else
            log_link(description_ + " closed: " + why);
        // Passing logged keeps finish() and link_down from writing a second line for the same end.
        finish(why, /*logged=*/true);
    }

    // Once, when the link ends for whatever reason.
    void finish(const std::string& why, bool logged = false) {
        // A timeout, a bad frame and a failed read can all lead here; the first one wins.
        if (state_ == State::closed) return;
        const bool was_up = state_ == State::up;
        state_ = State::closed;
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        {
            std::lock_guard lock(write_mutex_);
            write_closed_ = true;
            // batch_ is left alone, because a write may still be using its frames.
            queue_.clear();
        }
        if (was_up) {
            // An empty reason tells link_down that the log line is already written.
            core_->link_down(shared_from_this(), logged ? std::string() : why);
        } else if (!logged && role_ == Role::acceptor) {
            // A connection that never finished its handshake.
            log_link(description_ + " closed before authenticating: " + why);
        }
        // Emptied before the call, so it runs at most once and lets go of what it captured.
        // Accepted links have none.
        if (on_closed_) std::exchange(on_closed_, nullptr)(was_up);
    }

    std::shared_ptr<NodeCore> core_;
    // Must stay ahead of timer_, which is built from this socket's executor.
    tcp::socket socket_;
    asio::steady_timer timer_;
    const Role role_;
    // The id a dialer called; 0 for an accepted link, where it is not looked at.
    const NodeId expected_;
    std::string description_;
    std::function<void(bool was_up)> on_closed_;

    // On the socket's strand.
    State state_ = State::hello;
    bool refused_ = false;
    // Atomic because send() reads it from any thread for its log line; 0 until a hello has been
    // accepted.
    std::atomic<NodeId> peer_{0};
    std::string nonce_, peer_nonce_;
    unsigned char header_[kHeaderBytes] = {};
    std::string body_;
    Clock::time_point last_heard_{};
    std::vector<FramePtr> batch_;
    std::vector<asio::const_buffer> buffers_;

    std::mutex write_mutex_;
    std::deque<FramePtr> queue_;
    // Bytes in queue_ and batch_ together.
    std::size_t queued_bytes_ = 0;
    // True from the first queued frame until a write ends with nothing left to send, or fails.
    bool writing_ = false;
    // Not set back to false: a link that is closed for writing stays so.
    bool write_closed_ = false;
};

// Keeps a link to one higher-numbered node: dials, and dials again after the
// link ends or a connect fails, backing off up to redial_max.
class Dialer : public std::enable_shared_from_this<Dialer> {
public:
    Dialer(std::shared_ptr<NodeCore> core, PeerNode peer)
        : core_(std::move(core)), peer_(std::move(peer)), strand_(asio::make_strand(core_->io)), timer_(strand_) {}

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->dial(); });
    }
    // NodeCore::stop sets stopped first, so a connect still under way ends in connected() without
    // a new attempt.
    void stop() {
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    std::string where() const { return "to node " + std::to_string(peer_.id) + " at " + peer_.address.host + ":" +
                                       std::to_string(peer_.address.port); }

    void dial() {
        if (core_->stopped) return;
        boost::system::error_code ec;
        // Takes only literal addresses and looks up no names. A bad one ends the dialing for good,
        // since trying again would give the same result.
        const auto address = asio::ip::make_address(peer_.address.host, ec);
        if (ec) {
            log_link(where() + ": not an IP address");
            return;
        }
        // The socket has a strand of its own on the link's loop, while the dialer's fields belong
        // to strand_; that is why the result is posted back before it is used.
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(core_->link_loop()));
        socket->async_connect(tcp::endpoint(address, peer_.address.port),
                              [self = shared_from_this(), socket](const boost::system::error_code& ec) {
                                  asio::post(self->strand_, [self, socket, ec] { self->connected(socket, ec); });
                              });
    }

    void connected(const std::shared_ptr<tcp::socket>& socket, const boost::system::error_code& ec) {
        if (core_->stopped) return;
        if (ec) {
            // Only the first failure in a row is logged; a successful connect arms the message
            // again.
            if (!unreachable_logged_) {
                unreachable_logged_ = true;
                log_link(where() + ": cannot connect (" + ec.message() + "); retrying");
            }
            return schedule();
        }
        unreachable_logged_ = false;
        socket->set_option(tcp::no_delay(true));
        // The callback holds the dialer weakly, so a link that is still closing does not keep a
        // dropped dialer alive. It runs on the link's strand and therefore posts to the dialer's
        // own.
        auto link = std::make_shared<Link>(core_, std::move(*socket), Role::dialer, peer_.id, where(),
                                           [weak = weak_from_this()](bool was_up) {
                                               if (auto self = weak.lock())
                                                   asio::post(self->strand_, [self, was_up] {
                                                       // A link that never came up (refused, say) backs off.
                                                       if (was_up) self->backoff_ = std::chrono::milliseconds(100);
                                                       self->schedule();
                                                   });
                                           });
        // Tracked before it starts, so stop() can find it from its first byte on.
        core_->track(link);
        link->start();
    }

    void schedule() {
        if (core_->stopped) return;
        timer_.expires_after(backoff_);
        // Doubled for the next time, after this wait is set: with a redial_max of 1 s the waits
        // are 100, 200, 400, 800 and then 1000 ms.
        backoff_ = std::min(backoff_ * 2, core_->options.redial_max);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // A cancelled wait comes with an error and ends the dialing.
            if (!ec) self->dial();
        });
    }

    std::shared_ptr<NodeCore> core_;
    const PeerNode peer_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    std::chrono::milliseconds backoff_{100};
    bool unreachable_logged_ = false;
};

// The calls without an error code throw, so a bad address or a port in use surfaces in the
// ClusterNode constructor. The address must be reusable before bind for the option to have effect.
void NodeCore::listen() {
    if (!options.listen) return;
    const tcp::endpoint endpoint(asio::ip::make_address(options.listen->host), options.listen->port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    listening_ = true;
}

std::optional<tcp::endpoint> NodeCore::local_endpoint() const {
    // Useful above all with port 0, where the system picks the port and only the bound socket
    // knows it.
    if (!listening_) return std::nullopt;
    boost::system::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint;
}

void NodeCore::start() {
    if (listening_) accept();
    // With nodes 1, 2 and 3, node 1 dials 2 and 3, node 2 dials 3, and node 3 only accepts. An
    // entry for this node itself is skipped too.
    for (const auto& peer : options.peers) {
        // One link per pair: the lower id dials.
        if (peer.id <= options.id) continue;
        dialers_.push_back(std::make_shared<Dialer>(shared_from_this(), peer));
        dialers_.back()->start();
    }
}

void NodeCore::accept() {
    // The link's socket goes on its own loop; this handler stays on the acceptor's strand.
    acceptor_.async_accept(asio::make_strand(link_loop()), [self = shared_from_this()](
                                                               const boost::system::error_code& ec, tcp::socket socket) {
        if (self->stopped || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or the like: pause rather than spin.
            auto pause = std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), std::chrono::milliseconds(100));
            // The handler holds the timer, which would otherwise be destroyed at once and cancel
            // its own wait.
            pause->async_wait([self, pause](const boost::system::error_code&) {
                if (!self->stopped) self->accept();
            });
            return;
        }
        // The peer may already be gone. That is no reason to stop accepting: the link's first read
        // fails and ends it.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        auto link = std::make_shared<Link>(self, std::move(socket), Role::acceptor, 0, "from " + show(remote), nullptr);
        self->track(link);
        link->start();
        // Asks for the next connection only now, so one accept is pending at a time.
        self->accept();
    });
}

void NodeCore::stop() {
    // Both ClusterNode::stop and its destructor come here; the second call does nothing.
    if (stopped.exchange(true)) return;
    // The acceptor is used on its strand, so it is closed there; the pending accept then ends with
    // operation_aborted.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    // Dialers hold the core; letting go of them breaks that cycle.
    for (const auto& dialer : std::exchange(dialers_, {})) dialer->stop();
    std::lock_guard lock(tracked_mutex_);
    for (const auto& weak : tracked_)
        if (const auto link = weak.lock()) link->close();
}

void NodeCore::track(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(tracked_mutex_);
    std::erase_if(tracked_, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
    tracked_.push_back(link);
    // stop() sets the flag before it takes this mutex, so a link made at the same time is either
    // found in the list by stop() or closed here.
    if (stopped) link->close();
}

NodeCore::Slot& NodeCore::slot(NodeId node) {
    std::lock_guard lock(slots_mutex_);
    auto& slot = slots_[node];
    if (!slot) slot = std::make_unique<Slot>();
    return *slot;
}

void NodeCore::link_up(const std::shared_ptr<Link>& link) {
    const NodeId peer = link->peer();
    {
        Slot& s = slot(peer);
        std::lock_guard lock(s.mutex);
        // The old link is out of up_ before the Relay forgets the node's members, so frames sent
        // meanwhile do not go to it. Those members must be gone before the new link's snapshot
        // arrives, or ones that left in between would stay.
        if (s.current) {
            // The node came back before its old link was seen to end.
            const auto old = std::move(s.current);
            {
                std::unique_lock links(links_mutex_);
                up_.erase(peer);
            }
            old->close();
            relay.remote_node_gone(peer);
            log_link("with node " + std::to_string(peer) + " replaced by a newer one");
        }
        s.current = link;
        std::unique_lock links(links_mutex_);
        up_[peer] = link;
    }
    log_link("with node " + std::to_string(peer) + " up");
    // Registered first, then the snapshot: a member change meanwhile reaches
    // the peer both ways, and the room lock keeps each room's frames in order.
    relay.for_each_local_member([&link](const MemberJoined& member) { link->send(make_frame(member)); });
}

void NodeCore::link_down(const std::shared_ptr<Link>& link, const std::string& why) {
    const NodeId peer = link->peer();
    Slot& s = slot(peer);
    std::lock_guard lock(s.mutex);
    // The link was replaced. Going on would take down its successor and remove the members that
    // one has announced.
    if (s.current != link) return;
    s.current.reset();
    {
        std::unique_lock links(links_mutex_);
        up_.erase(peer);
    }
    links_lost.fetch_add(1, std::memory_order_relaxed);
    if (!why.empty()) log_link("with node " + std::to_string(peer) + " lost: " + why);
    // Still under the slot's mutex, so a new link to this node cannot come up until the old
    // members are gone.
    relay.remote_node_gone(peer);
}

void NodeCore::dispatch(const std::shared_ptr<Link>& link, Frame& frame) {
    const NodeId peer = link->peer();
    Slot& s = slot(peer);
    std::lock_guard lock(s.mutex);
    // A link may still hold a frame it read before it was replaced; it is dropped here.
    if (s.current != link) return;
    if (const auto* f = std::get_if<MemberJoined>(&frame))
        relay.remote_member_joined(peer, *f);
    else if (const auto* f = std::get_if<MemberLeft>(&frame))
        relay.remote_member_left(peer, *f);
    else if (const auto* f = std::get_if<RoomEvent>(&frame))
        relay.remote_room_event(*f);
    else if (const auto* f = std::get_if<DirectEvent>(&frame))
        relay.remote_direct_event(*f);
}

void NodeCore::send_to_all(const Frame& frame) {
    std::shared_lock lock(links_mutex_);
    if (up_.empty()) return;
    const auto encoded = make_frame(frame);
    // Link::send only queues and posts, so links_mutex_ is not held during network work and no
    // link ends inside this loop.
    for (const auto& [node, link] : up_) link->send(encoded);
}

void NodeCore::send_to(const std::vector<NodeId>& nodes, const Frame& frame) {
    std::shared_lock lock(links_mutex_);
    FramePtr encoded;
    for (const NodeId node : nodes) {
        const auto it = up_.find(node);
        // A node without a link is skipped, and the frame is not kept for later. The snapshot in
        // link_up restores its view of the members, not missed events.
        if (it == up_.end()) continue;
        // Encoded at the first node that has a link, so nothing is built when none has.
        if (!encoded) encoded = make_frame(frame);
        it->second->send(encoded);
    }
}

ClusterNode::ClusterNode(asio::io_context& io, NodeOptions options, Relay& relay)
    : core_(std::make_shared<NodeCore>(io, std::move(options), relay)) {
    // Listening starts here, so local_endpoint() has an answer before start(); connections are
    // accepted only after start().
    core_->listen();
}

ClusterNode::~ClusterNode() { core_->stop(); }

void ClusterNode::start() { core_->start(); }
void ClusterNode::stop() { core_->stop(); }
std::optional<tcp::endpoint> ClusterNode::local_endpoint() const { return core_->local_endpoint(); }
std::size_t ClusterNode::links_up() const { return core_->links_up(); }

std::string ClusterNode::metrics_text() const {
    std::ostringstream out;
    // Writes one metric in the Prometheus text format. The values are read one after another, so
    // they need not belong to the same instant.
    const auto metric = [&out](const char* name, const char* type, const char* help, auto value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << value << '\n';
    };
    metric("kelvarin_relay_cluster_node_id", "gauge", "This node's --node-id.", core_->options.id);
    metric("kelvarin_relay_cluster_links", "gauge", "Authenticated links to other nodes now.", core_->links_up());
    metric("kelvarin_relay_cluster_remote_members", "gauge", "Room members on other nodes, as known here.",
           core_->relay.remote_member_count());
    metric("kelvarin_relay_cluster_frames_in_total", "counter", "Frames received from other nodes.",
           core_->frames_in.load());
    metric("kelvarin_relay_cluster_frames_out_total", "counter", "Frames queued for other nodes.",
           core_->frames_out.load());
    metric("kelvarin_relay_cluster_links_refused_total", "counter", "Node links refused for a failed authentication.",
           core_->links_refused.load());
    metric("kelvarin_relay_cluster_links_lost_total", "counter", "Authenticated node links that ended.",
           core_->links_lost.load());
    return out.str();
}

// Goes to every linked node, whether or not it has members in the room, because each keeps its own
// table of remote members.
void ClusterNode::member_joined(const MemberJoined& member) { core_->send_to_all(member); }
void ClusterNode::member_left(const MemberLeft& member) { core_->send_to_all(member); }
void ClusterNode::room_event_to_all(const RoomEvent& event) { core_->send_to_all(event); }
void ClusterNode::room_event(const std::vector<NodeId>& nodes, const RoomEvent& event) { core_->send_to(nodes, event); }
// The braces make a list of one node, so a direct event follows the same path as a room event.
void ClusterNode::direct_event(NodeId node, const DirectEvent& event) { core_->send_to({node}, event); }

}  // namespace kelvarin::relay::cluster
