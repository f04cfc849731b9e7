#pragma once
// One Engine.IO session: its transport (polling or WebSocket, with the upgrade
// between them), the outgoing queue, the heartbeat, and its close.
//
// Threading: incoming packets, timers and the layer above run on the session's
// strand. The outgoing queue and transport state sit under a mutex that is
// never held while calling out, so any thread may send or close.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "deadlines.hpp"
#include "engine_packet.hpp"

namespace kelvarin::sio {

class ServerCore;
class EngineSession;

// A pending polling GET, answered once.
class PollResponder {
public:
    virtual ~PollResponder() = default;
    // `written` (if any) runs once the answer has gone out or failed to.
    virtual void respond(std::string body, std::function<void()> written) = 0;
    void respond(std::string body) { respond(std::move(body), {}); }
};

// A WebSocket connection as the session drives it.
class WsLink {
public:
    virtual ~WsLink() = default;
    // Writes the frames after any earlier ones; reports each written frame
    // back through EngineSession::frame_written.
    virtual void write(std::vector<OutFrame> frames) = 0;
    // Closes after the frames already handed over.
    virtual void close() = 0;

    // Moving to another event loop, on the strand the link shares with its
    // session. begin_move(): finish what is being written, read no more,
    // then call EngineSession::link_quiet; false when this link cannot move.
    virtual bool begin_move() { return false; }
    // Once quiet: hands the connection to a new link on `strand` and ends
    // here. Null when the connection could not be handed over (it is then
    // closed, and the session told).
    virtual std::shared_ptr<WsLink> move_to(const boost::asio::strand<boost::asio::io_context::executor_type>& strand,
                                            const std::shared_ptr<EngineSession>& session) {
        (void)strand, (void)session;
        return nullptr;
    }
    // The move is off: go on here.
    virtual void cancel_move() {}
};

// The layer above the engine (Socket.IO). Called on the session's strand.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    virtual void on_open() = 0;
    virtual void on_message(std::string text) = 0;
    virtual void on_binary(std::string bytes) = 0;
    virtual void on_close(const std::string& reason) = 0;
    // Whether the session may move to another loop now (nothing of the
    // layer's own waits on this one).
    virtual bool movable() const { return false; }
};

enum class PollStatus { accepted, overlap, bad_request, unknown_sid };

class EngineSession final : public std::enable_shared_from_this<EngineSession>, private Deadline {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    // A timer on the session's strand: with the strand in its type it keeps
    // no heap copy of it.
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

    // `strand`: the one to run on, shared with the session's only
    // transport (a WebSocket-only session); by default one of its own.
    // `route`: the engine path it was opened on (ServerCore::routes).
    EngineSession(std::shared_ptr<ServerCore> core, std::string_view sid, std::string remote_address, bool websocket,
                  const Strand* strand = nullptr, std::size_t route = 0);
    ~EngineSession() override;
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    EngineSession(EngineSession&&) = delete;
    EngineSession& operator=(EngineSession&&) = delete;

    std::string_view sid() const { return {sid_.data(), sid_.size()}; }
    const std::string& remote_address() const { return remote_address_; }
    std::size_t route() const { return route_; }
    // The loop it runs on now (it changes when the session moves to
    // another loop). Thread-safe.
    boost::asio::io_context& loop() const { return *loop_.load(std::memory_order_acquire); }
    // Runs `f` on the session's strand: where the session is when `f`'s
    // turn comes, even if it moved meanwhile. Thread-safe.
    template <class F>
    void post(F&& f);
    // The deadlines of the session's loop; on the strand.
    DeadlineService& deadlines() { return *deadlines_; }
    ServerCore& core() { return *core_; }

    // Asks the session to go on on `target`, one of its server's loops, so
    // that it shares a loop with the other members of its room. Only a
    // WebSocket-only session over plain TCP that is open and idle moves
    // (with its connection); any other stays where it is. Thread-safe.
    void request_move(boost::asio::io_context& target);
    // From the link asked to move: nothing of it is in flight now. On the
    // strand.
    void link_quiet(const WsLink* link);

    void set_listener(std::unique_ptr<SessionListener> listener);
    // The open packet's data for this session.
    std::string handshake_data() const;
    // Starts heartbeat and the layer above; the open packet goes first.
    void start(std::shared_ptr<WsLink> websocket = nullptr);

    // Polling transport.
    PollStatus poll(const std::shared_ptr<PollResponder>& responder);
    PollStatus begin_post();
    void end_post();

    // Upgrade: attaches a WebSocket probe once its handshake is answered;
    // one that cannot become the transport (the session has upgraded, is
    // upgrading or is closing) is closed at once.
    void attach_probe(const std::shared_ptr<WsLink>& link);

    // Packets from a transport; `from` names the WebSocket they came on
    // (nullptr for a polling POST). `then` runs on the session's strand once
    // they are handled: a transport reads on only after that, so a client
    // that sends faster than the application handles is slowed down by TCP
    // instead of queueing without bound here.
    void receive(std::vector<EnginePacket> packets, const WsLink* from = nullptr, std::function<void()> then = {});
    void transport_closed(const WsLink* link, std::string reason);
    void frame_written(const WsLink* link, std::size_t bytes);

    // Queues frames for the client. Thread-safe. A queue over the limit ends
    // the session as a slow reader.
    void send(const std::vector<OutFrame>& frames);
    // send() without adding to the server's frame counter, for a broadcast
    // that counts its frames once (a counter shared by every thread is
    // costly to touch per receiver). False when the session takes no more.
    bool send_uncounted(const std::vector<OutFrame>& frames);
    // Ends the session, from any thread. With `flush` what is queued still
    // goes out, followed by a close packet.
    void close(std::string reason, bool flush = true);
    // Ends the session at once, without waiting for a client to fetch its
    // close packet (server stop past its grace period).
    void abandon();

private:
    // The session's life as requests see it; it only ever moves forward.
    enum class State : std::uint8_t {
        open,
        closing,             // a close is under way, what is queued still goes out
        dropping,            // closing without a flush: requests find no session
        awaiting_close_get,  // polling: the next GET takes what is left and the close packet
        closed,
    };
    // What carries the packets. A probe is a WebSocket that may replace
    // polling; until the upgrade packet it carries only the probe exchange.
    enum class Transport : std::uint8_t {
        polling,
        probing,    // a probe is attached, its ping not yet answered
        upgrading,  // the probe was answered: pending GETs are released with noops
        websocket,
    };
    // The close as the strand runs it.
    enum class Teardown : std::uint8_t { none, started, finalized };

    bool polling_transport() const { return transport_ != Transport::websocket; }
    // Transitions, under mutex_.
    bool attach_probe_locked(const std::shared_ptr<WsLink>& link);
    void begin_upgrade_locked();
    void complete_upgrade_locked();
    std::shared_ptr<WsLink> detach_probe_locked();
    bool requests_refused_locked() const { return state_ == State::closed || state_ == State::dropping; }

    void on_packets(std::vector<EnginePacket> packets, const WsLink* from);
    void on_probe_packet(const EnginePacket& packet);
    void do_close(const std::string& reason, bool flush);
    void finalize();
    // What a GET carrying the close packet runs once it is written.
    std::function<void()> close_packet_written();
    void finalize_after_linger();
    void schedule_ping();
    // The heartbeat: the next ping, or the pong of the last one.
    void deadline_passed(std::uint32_t generation) override;
    void on_heartbeat(std::uint32_t generation);
    Timer& upgrade_timer();
    Timer& noop_timer();
    void flush_locked();
    void enqueue_locked(const OutFrame& frame);
    std::vector<OutFrame> take_queue_locked();
    void drop_probe();
    // A client's close packet over polling: a GET it left pending gets a noop.
    void release_pending_get();

    // Moving to another loop, on the strand: asked -> the link goes quiet ->
    // the hand-over, once the old loop's inbox holds nothing for this
    // session (what waits there keeps its place before anything sent later).
    enum class Move : std::uint8_t { none, waiting_for_link };
    bool can_move() const;
    void begin_move(boost::asio::io_context& target);
    void try_hand_over();
    void hand_over();
    void abandon_move();
    // The first handler on the new loop.
    void arrived();
    std::pair<Strand, std::uint32_t> home() const;

    std::shared_ptr<ServerCore> core_;
    // Inline: a std::string of 20 characters would need a heap block too.
    std::array<char, 20> sid_;
    // Beside the sid, in what would be padding.
    const std::uint32_t route_;
    const std::string remote_address_;
    // Written on the strand only, under home_mutex_; read under it from
    // other threads. `home_generation_` counts the moves: a handler posted
    // before one finds out it runs on the old strand and goes on.
    mutable std::mutex home_mutex_;
    Strand strand_;
    std::atomic<std::uint32_t> home_generation_{0};
    std::atomic<boost::asio::io_context*> loop_;
    DeadlineService* deadlines_;
    std::unique_ptr<SessionListener> listener_;
    // Shares its strand with its only transport: what lets it move.
    const bool shares_strand_;
    Move move_ = Move::none;
    std::uint8_t move_tries_ = 0;
    boost::asio::io_context* move_target_ = nullptr;

    // Made when first needed: most sessions never upgrade and never wait
    // for a close GET, and an idle one should hold no timer of its own.
    struct UpgradeTimers {
        explicit UpgradeTimers(const Strand& s) : upgrade(s), noop(s) {}
        Timer upgrade, noop;
    };
    std::unique_ptr<UpgradeTimers> upgrade_timers_;
    std::unique_ptr<Timer> close_timer_;
    // Strand only.
    Teardown teardown_ = Teardown::none;
    bool awaiting_pong_ = false;

    mutable std::mutex mutex_;
    State state_ = State::open;
    // Stays set once the session was dropped, after `state_` has moved on to
    // closed: a POST then finds no session.
    bool dropped_ = false;
    Transport transport_;
    bool post_in_flight_ = false;
    std::shared_ptr<PollResponder> pending_get_;
    std::shared_ptr<WsLink> ws_;
    std::shared_ptr<WsLink> probe_;  // set while probing or upgrading
    std::size_t ws_frames_in_flight_ = 0;
    // A move is under way: frames wait in queue_ for the next link.
    bool moving_ = false;
    std::vector<OutFrame> queue_;
    std::size_t queued_bytes_ = 0;
};

template <class F>
void EngineSession::post(F&& f) {
    const auto [strand, generation] = home();
    boost::asio::post(strand, [self = shared_from_this(), moves = generation, f = std::forward<F>(f)]() mutable {
        if (moves != self->home_generation_.load(std::memory_order_acquire)) return self->post(std::move(f));
        f();
    });
}

}  // namespace kelvarin::sio
