#include "engine_session.hpp"

#include <stdexcept>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "io_pool.hpp"
#include "loop_inbox.hpp"
#include "server_core.hpp"

namespace kelvarin::sio {

namespace asio = boost::asio;

namespace {
// While a probe is waiting for the upgrade, a pending GET is released this
// often so the client can finish its last poll.
constexpr std::chrono::milliseconds kNoopInterval{100};
// A polling client gets this long to fetch its close packet.
constexpr std::chrono::milliseconds kCloseGrace{5000};
// While the server stops, a session stays this long after its close packet
// was written: a request its client sent before reading that packet (on a
// new connection, too) is then answered rather than refused, which the
// client would report as a transport error instead of the close.
constexpr std::chrono::milliseconds kClosedLinger{500};
// A move waits at most this many passes of the old loop for its inbox to
// hold nothing for the session; a session that busy stays where it is.
constexpr std::uint8_t kMaxMoveTries = 8;
}  // namespace

EngineSession::EngineSession(std::shared_ptr<ServerCore> core, std::string_view sid, std::string remote_address,
                             bool websocket, const Strand* strand, std::size_t route)
    : core_(std::move(core)),
      route_(static_cast<std::uint32_t>(route)),
      remote_address_(std::move(remote_address)),
      strand_(strand ? *strand : asio::make_strand(core_->session_context())),
      loop_(&strand_.get_inner_executor().context()),
      deadlines_(&deadlines_of(strand_.get_inner_executor().context())),
      shares_strand_(strand != nullptr),
      transport_(websocket ? Transport::websocket : Transport::polling) {
    if (sid.size() != sid_.size()) throw std::logic_error("a session id has 20 characters");
    sid.copy(sid_.data(), sid_.size());
    core_->counters.sessions_open++;
}

EngineSession::~EngineSession() {
    // First: until then the heartbeat may still fire (and finds no owner).
    deadlines_->cancel(*this);
    core_->counters.sessions_open--;
}

EngineSession::Timer& EngineSession::upgrade_timer() {
    if (!upgrade_timers_) upgrade_timers_ = std::make_unique<UpgradeTimers>(strand_);
    return upgrade_timers_->upgrade;
}

EngineSession::Timer& EngineSession::noop_timer() {
    if (!upgrade_timers_) upgrade_timers_ = std::make_unique<UpgradeTimers>(strand_);
    return upgrade_timers_->noop;
}

void EngineSession::set_listener(std::unique_ptr<SessionListener> listener) { listener_ = std::move(listener); }

std::string EngineSession::handshake_data() const {
    Json open = {
        {"sid", sid()},
        {"upgrades", polling_transport() ? Json::array({"websocket"}) : Json::array()},
        {"pingInterval", core_->options.ping_interval.count()},
        {"pingTimeout", core_->options.ping_timeout.count()},
        {"maxPayload", core_->options.max_payload},
    };
    return open.dump();
}

void EngineSession::start(std::shared_ptr<WsLink> websocket) {
    {
        std::lock_guard lock(mutex_);
        if (websocket) {
            ws_ = std::move(websocket);
            // The open packet is the first frame of a WebSocket-only session;
            // over polling it was the handshake's answer.
            enqueue_locked(text_frame(EnginePacketType::open, handshake_data()));
            flush_locked();
        }
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->schedule_ping();
        if (self->listener_) self->listener_->on_open();
    });
}

PollStatus EngineSession::poll(const std::shared_ptr<PollResponder>& responder) {
    std::shared_ptr<PollResponder> overlapped;
    {
        std::lock_guard lock(mutex_);
        if (requests_refused_locked()) return PollStatus::unknown_sid;
        if (!polling_transport()) return PollStatus::bad_request;
        if (state_ == State::awaiting_close_get) {
            // What was left goes first; the close packet only in a response
            // of its own, since the official client handles a close packet
            // before the Socket.IO packets that came with it.
            if (!queue_.empty()) {
                responder->respond(encode_polling_payload(take_queue_locked()));
                return PollStatus::accepted;
            }
            state_ = State::closed;
            if (core_->stopping()) {
                responder->respond(encode_polling_payload({text_frame(EnginePacketType::close)}),
                                   close_packet_written());
            } else {
                responder->respond(encode_polling_payload({text_frame(EnginePacketType::close)}));
                post([self = shared_from_this()] { self->finalize(); });
            }
            return PollStatus::accepted;
        }
        if (!pending_get_) {
            pending_get_ = responder;
            if (state_ == State::open) flush_locked();
            return PollStatus::accepted;
        }
        overlapped = std::move(pending_get_);
    }
    overlapped->respond(encode_polling_payload({text_frame(EnginePacketType::close)}));
    close("transport error", false);
    return PollStatus::overlap;
}

PollStatus EngineSession::begin_post() {
    {
        std::lock_guard lock(mutex_);
        // Closed but not yet removed: the close packet may still be on its
        // way to the client's GET, and a POST the client sent meanwhile gets
        // "ok" like one to a closing session; only a session dropped without
        // a flush refuses it.
        if (dropped_) return PollStatus::unknown_sid;
        // A POST that began before the upgrade completed still delivers its
        // packets; new ones on the old transport are refused.
        if (!polling_transport()) return PollStatus::bad_request;
        if (!post_in_flight_) {
            // A closing session still answers "ok" (its packets are dropped),
            // so the client learns of the close from its GET rather than
            // from a failed POST.
            post_in_flight_ = true;
            return PollStatus::accepted;
        }
        if (state_ != State::open) return PollStatus::bad_request;
    }
    close("transport error", false);
    return PollStatus::overlap;
}

void EngineSession::end_post() {
    std::lock_guard lock(mutex_);
    post_in_flight_ = false;
}

bool EngineSession::attach_probe_locked(const std::shared_ptr<WsLink>& link) {
    if (state_ != State::open || transport_ != Transport::polling) return false;
    probe_ = link;
    transport_ = Transport::probing;
    return true;
}

void EngineSession::begin_upgrade_locked() {
    // A second probe ping restarts the noops, as the first did.
    if (transport_ == Transport::probing) transport_ = Transport::upgrading;
}

void EngineSession::complete_upgrade_locked() {
    ws_ = std::move(probe_);
    transport_ = Transport::websocket;
}

std::shared_ptr<WsLink> EngineSession::detach_probe_locked() {
    if (transport_ == Transport::probing || transport_ == Transport::upgrading) transport_ = Transport::polling;
    return std::move(probe_);
}

void EngineSession::attach_probe(const std::shared_ptr<WsLink>& link) {
    bool attached = false;
    {
        std::lock_guard lock(mutex_);
        attached = attach_probe_locked(link);
    }
    if (!attached) {
        link->close();
        return;
    }
    post([self = shared_from_this()] {
        self->upgrade_timer().expires_after(self->core_->options.upgrade_timeout);
        self->upgrade_timer().async_wait([self](boost::system::error_code ec) {
            if (!ec) self->drop_probe();
        });
    });
}

void EngineSession::drop_probe() {
    std::shared_ptr<WsLink> probe;
    {
        std::lock_guard lock(mutex_);
        probe = detach_probe_locked();
    }
    upgrade_timers_.reset();  // cancels their waits
    if (probe) probe->close();
}

void EngineSession::receive(std::vector<EnginePacket> packets, const WsLink* from, std::function<void()> then) {
    core_->counters.packets_in += packets.size();
    post([self = shared_from_this(), packets = std::move(packets), from, then = std::move(then)]() mutable {
        self->on_packets(std::move(packets), from);
        if (then) then();
    });
}

void EngineSession::on_packets(std::vector<EnginePacket> packets, const WsLink* from) {
    for (auto& packet : packets) {
        bool from_probe = false;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::open) return;
            if (from) {
                if (from == probe_.get())
                    from_probe = true;
                else if (from != ws_.get())
                    return;  // a link that is no longer ours
            }
        }
        if (from_probe) {
            on_probe_packet(packet);
            continue;
        }
        switch (packet.type) {
            case EnginePacketType::pong:
                if (awaiting_pong_) {
                    awaiting_pong_ = false;
                    schedule_ping();  // replaces the pong deadline
                }
                break;
            case EnginePacketType::ping: send({text_frame(EnginePacketType::pong, packet.data)}); break;
            case EnginePacketType::message:
                if (!listener_) break;
                if (packet.binary)
                    listener_->on_binary(std::move(packet.data));
                else
                    listener_->on_message(std::move(packet.data));
                break;
            case EnginePacketType::close:
                if (!from) release_pending_get();
                do_close("transport close", false);
                return;
            case EnginePacketType::upgrade:
            case EnginePacketType::noop: break;
            case EnginePacketType::open:
                core_->counters.protocol_errors++;
                do_close("parse error", true);
                return;
        }
    }
}

void EngineSession::on_probe_packet(const EnginePacket& packet) {
    if (packet.type == EnginePacketType::ping && packet.data == "probe") {
        std::shared_ptr<WsLink> probe;
        {
            std::lock_guard lock(mutex_);
            probe = probe_;
            begin_upgrade_locked();
        }
        probe->write({text_frame(EnginePacketType::pong, "probe")});
        // Release the pending GET now and then, so the client can pause polling.
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [weak = weak_from_this(), tick_weak = std::weak_ptr(tick)] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<PollResponder> get;
            {
                std::lock_guard lock(self->mutex_);
                if (self->transport_ != Transport::upgrading) return;
                get = std::move(self->pending_get_);
            }
            if (get) get->respond(encode_polling_payload({text_frame(EnginePacketType::noop)}));
            self->noop_timer().expires_after(kNoopInterval);
            self->noop_timer().async_wait([tick = tick_weak.lock()](boost::system::error_code ec) {
                if (!ec && tick) (*tick)();
            });
        };
        (*tick)();
        return;
    }
    if (packet.type == EnginePacketType::upgrade) {
        upgrade_timers_.reset();
        std::shared_ptr<PollResponder> get;
        {
            std::lock_guard lock(mutex_);
            complete_upgrade_locked();
            get = std::move(pending_get_);
            flush_locked();
        }
        if (get) get->respond(encode_polling_payload({text_frame(EnginePacketType::noop)}));
        return;
    }
    drop_probe();
}

void EngineSession::release_pending_get() {
    std::shared_ptr<PollResponder> get;
    {
        std::lock_guard lock(mutex_);
        get = std::move(pending_get_);
    }
    if (get) get->respond(encode_polling_payload({text_frame(EnginePacketType::noop)}));
}

void EngineSession::transport_closed(const WsLink* link, std::string reason) {
    post([self = shared_from_this(), link, reason = std::move(reason)] {
        bool is_probe = false, is_main = false;
        {
            std::lock_guard lock(self->mutex_);
            is_probe = link && link == self->probe_.get();
            is_main = !link || link == self->ws_.get();
        }
        if (is_probe)
            self->drop_probe();
        else if (is_main)
            self->do_close(reason, false);
    });
}

void EngineSession::frame_written(const WsLink* link, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (link != ws_.get()) return;
    queued_bytes_ -= std::min(bytes, queued_bytes_);
    if (ws_frames_in_flight_ > 0 && --ws_frames_in_flight_ == 0 && state_ == State::open) flush_locked();
}

void EngineSession::send(const std::vector<OutFrame>& frames) {
    if (send_uncounted(frames)) core_->counters.packets_out += frames.size();
}

bool EngineSession::send_uncounted(const std::vector<OutFrame>& frames) {
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return false;
        for (const auto& f : frames) enqueue_locked(f);
        if (queued_bytes_ > core_->options.max_queued_bytes) {
            overflow = true;
            queue_.clear();
        } else {
            flush_locked();
        }
    }
    if (overflow) close("slow reader", false);
    return true;
}

void EngineSession::enqueue_locked(const OutFrame& frame) {
    queue_.push_back(frame);
    queued_bytes_ += frame.size();
}

std::vector<OutFrame> EngineSession::take_queue_locked() {
    std::vector<OutFrame> frames;
    frames.swap(queue_);
    return frames;
}

void EngineSession::flush_locked() {
    if (queue_.empty()) return;
    if (!polling_transport()) {
        // One batch at a time: what waits here counts against the queue limit.
        if (!ws_ || ws_frames_in_flight_ > 0 || moving_) return;
        auto frames = take_queue_locked();
        ws_frames_in_flight_ = frames.size();
        ws_->write(std::move(frames));
    } else if (pending_get_) {
        auto frames = take_queue_locked();
        queued_bytes_ = 0;
        auto get = std::move(pending_get_);
        // respond() only posts to the GET's own connection.
        get->respond(encode_polling_payload(frames));
    }
}

void EngineSession::close(std::string reason, bool flush) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::open) return;
        state_ = flush ? State::closing : State::dropping;
        dropped_ = !flush;
    }
    post([self = shared_from_this(), reason = std::move(reason), flush] { self->do_close(reason, flush); });
}

void EngineSession::do_close(const std::string& reason, bool flush) {
    if (teardown_ != Teardown::none) return;
    teardown_ = Teardown::started;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::open) state_ = State::closing;
    }
    deadlines_->cancel(*this);
    upgrade_timers_.reset();
    if (listener_) listener_->on_close(reason);

    std::shared_ptr<PollResponder> get;
    std::shared_ptr<WsLink> ws, probe;
    bool wait_for_get = false;
    bool wait_for_write = false;
    {
        std::lock_guard lock(mutex_);
        if (!flush) {
            queue_.clear();
            queued_bytes_ = 0;
        }
        probe = detach_probe_locked();
        if (!polling_transport()) {
            ws = ws_;
            enqueue_locked(text_frame(EnginePacketType::close));
            auto frames = take_queue_locked();
            if (ws) ws->write(std::move(frames));
            state_ = State::closed;
        } else if (pending_get_ && (!flush || queue_.empty())) {
            get = std::move(pending_get_);
            queue_.clear();
            wait_for_write = core_->stopping();
            get->respond(encode_polling_payload({text_frame(EnginePacketType::close)}),
                         wait_for_write ? close_packet_written() : std::function<void()>());
            get.reset();
            state_ = State::closed;
        } else if (pending_get_) {
            // What is queued now, the close packet with the next GET.
            get = std::move(pending_get_);
            get->respond(encode_polling_payload(take_queue_locked()));
            get.reset();
            wait_for_get = true;
            state_ = State::awaiting_close_get;
        } else if (flush && state_ != State::closed) {
            // The client's next GET fetches what is left and the close packet.
            wait_for_get = true;
            state_ = State::awaiting_close_get;
        } else {
            state_ = State::closed;
        }
    }
    if (probe) probe->close();
    if (ws) ws->close();
    if (wait_for_get) {
        close_timer_ = std::make_unique<Timer>(strand_);
        close_timer_->expires_after(kCloseGrace);
        close_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // finalized, or lingering after the close GET
            {
                std::lock_guard lock(self->mutex_);
                self->state_ = State::closed;
                self->queue_.clear();
            }
            self->finalize();
        });
        return;
    }
    if (wait_for_write) return;
    finalize();
}

std::function<void()> EngineSession::close_packet_written() {
    return [self = shared_from_this()] { self->post([self] { self->finalize_after_linger(); }); };
}

void EngineSession::finalize_after_linger() {
    if (teardown_ == Teardown::finalized) return;
    if (!close_timer_) close_timer_ = std::make_unique<Timer>(strand_);
    close_timer_->expires_after(kClosedLinger);
    close_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->finalize();
    });
}

void EngineSession::abandon() {
    post([self = shared_from_this()] {
        self->do_close("server shutting down", false);
        {
            std::lock_guard lock(self->mutex_);
            self->state_ = State::closed;
            self->queue_.clear();
            self->pending_get_.reset();
        }
        self->finalize();
    });
}

void EngineSession::finalize() {
    if (teardown_ == Teardown::finalized) return;
    teardown_ = Teardown::finalized;
    if (close_timer_) close_timer_->cancel();
    core_->remove_session(sid());
}

void EngineSession::schedule_ping() { deadlines_->arm(*this, core_->options.ping_interval); }

void EngineSession::deadline_passed(std::uint32_t generation) {
    // Under the deadline service's lock: the reference moves into the handler.
    if (auto self = weak_from_this().lock()) self->post([self, generation] { self->on_heartbeat(generation); });
}

void EngineSession::on_heartbeat(std::uint32_t generation) {
    if (!current(generation) || teardown_ != Teardown::none) return;
    if (awaiting_pong_) return do_close("ping timeout", false);
    awaiting_pong_ = true;
    send({text_frame(EnginePacketType::ping)});
    deadlines_->arm(*this, core_->options.ping_timeout);
}

std::pair<EngineSession::Strand, std::uint32_t> EngineSession::home() const {
    std::lock_guard lock(home_mutex_);
    return {strand_, home_generation_.load(std::memory_order_relaxed)};
}

// ---- moving to another loop

void EngineSession::request_move(asio::io_context& target) {
    if (!shares_strand_ || !core_->pool || &target == &loop()) return;
    post([self = shared_from_this(), target = &target] { self->begin_move(*target); });
}

bool EngineSession::can_move() const {
    if (teardown_ != Teardown::none || upgrade_timers_ || close_timer_ || !listener_ || !listener_->movable())
        return false;
    std::lock_guard lock(mutex_);
    return state_ == State::open && transport_ == Transport::websocket && ws_ && !probe_;
}

void EngineSession::begin_move(asio::io_context& target) {
    if (move_ != Move::none || &target == &loop() || !core_->pool->inbox(target) || !can_move()) return;
    std::shared_ptr<WsLink> link;
    {
        std::lock_guard lock(mutex_);
        link = ws_;
        // What is sent meanwhile waits here for the link on the new loop.
        moving_ = true;
    }
    move_ = Move::waiting_for_link;
    move_target_ = &target;
    move_tries_ = 0;
    if (!link->begin_move()) abandon_move();
}

void EngineSession::link_quiet(const WsLink* link) {
    if (move_ != Move::waiting_for_link) return;
    {
        std::lock_guard lock(mutex_);
        if (link != ws_.get()) return;
    }
    try_hand_over();
}

void EngineSession::try_hand_over() {
    if (move_ != Move::waiting_for_link) return;
    if (!can_move()) return abandon_move();
    {
        std::lock_guard lock(mutex_);
        // Frames handed to the link are still on their way to it; it is
        // quiet again once it has written them.
        if (ws_frames_in_flight_ > 0) return;
    }
    LoopInbox* const inbox = core_->pool->inbox(loop());
    if (!inbox) return hand_over();
    if (inbox->run_if_nothing_waits_for(*this, [this] { hand_over(); })) return;
    if (++move_tries_ > kMaxMoveTries) return abandon_move();
    post([self = shared_from_this()] { self->try_hand_over(); });
}

void EngineSession::hand_over() {
    asio::io_context& target = *move_target_;
    move_ = Move::none;
    move_target_ = nullptr;
    const Strand next = asio::make_strand(target);
    std::shared_ptr<WsLink> old;
    {
        std::lock_guard lock(mutex_);
        old = ws_;
    }
    auto link = old->move_to(next, shared_from_this());
    if (!link) {
        // The connection is gone; the session has been told and closes.
        std::lock_guard lock(mutex_);
        moving_ = false;
        return;
    }
    core_->counters.sessions_moved++;
    deadlines_->cancel(*this);
    {
        std::lock_guard lock(home_mutex_);
        strand_ = next;
        home_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    loop_.store(&target, std::memory_order_release);
    deadlines_ = &deadlines_of(target);
    {
        std::lock_guard lock(mutex_);
        ws_ = std::move(link);
        moving_ = false;
        if (state_ == State::open) flush_locked();
    }
    post([self = shared_from_this()] { self->arrived(); });
}

void EngineSession::abandon_move() {
    move_ = Move::none;
    move_target_ = nullptr;
    std::shared_ptr<WsLink> link;
    {
        std::lock_guard lock(mutex_);
        moving_ = false;
        link = ws_;
        if (state_ == State::open) flush_locked();
    }
    if (link) link->cancel_move();
}

void EngineSession::arrived() {
    if (teardown_ != Teardown::none) return;
    // The heartbeat's deadline stayed with the old loop. A ping now keeps
    // the client's own timeout (the interval plus the timeout since the
    // last ping) from being overrun, however long it had waited already.
    if (!awaiting_pong_) {
        awaiting_pong_ = true;
        send({text_frame(EnginePacketType::ping)});
    }
    deadlines_->arm(*this, core_->options.ping_timeout);
}

}  // namespace kelvarin::sio
