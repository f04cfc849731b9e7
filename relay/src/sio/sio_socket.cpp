#include "sio_socket.hpp"

#include <algorithm>
#include <typeinfo>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "encoded_event.hpp"
#include "io_pool.hpp"
#include "server_core.hpp"

namespace kelvarin::sio {

namespace asio = boost::asio;

ConnectionImpl::ConnectionImpl(std::string id, std::weak_ptr<EngineSession> session, SioSocket* owner,
                               std::string remote_address)
    : id_(std::move(id)), session_(std::move(session)), owner_(owner), remote_address_(std::move(remote_address)) {}

void ConnectionImpl::emit(EncodedEventPtr event) {
    if (!event) return;
    auto session = this->session();
    if (!session) return;
    // From the session's own loop at once, unless events handed over by
    // other threads wait: then behind them, like every other thread's, so
    // everything sent to a client keeps the order it was sent in (see
    // emit_to_all).
    asio::io_context& loop = session->strand().get_inner_executor().context();
    LoopInbox* const inbox = session->core().pool ? session->core().pool->inbox(loop) : nullptr;
    if (!inbox || (IoPool::current() == &loop && !inbox->waiting())) {
        session->send(event->frames());
        return;
    }
    inbox->push(std::move(session), event);
}

namespace {

// Counts what a broadcast queued with one add per server instead of one per
// receiver: the counter is shared by every thread.
class FrameCount {
public:
    explicit FrameCount(std::size_t frames_per_event) : per_event_(frames_per_event) {}
    FrameCount(const FrameCount&) = delete;
    FrameCount& operator=(const FrameCount&) = delete;
    ~FrameCount() { settle(); }

    void add(ServerCore& core) {
        if (&core != core_) {
            settle();
            core_ = &core;
        }
        ++events_;
    }

private:
    void settle() {
        if (core_ && events_ > 0) core_->counters.packets_out += events_ * per_event_;
        events_ = 0;
    }

    const std::size_t per_event_;
    ServerCore* core_ = nullptr;
    std::size_t events_ = 0;
};

}  // namespace

void emit_to_all(std::span<Connection* const> connections, const EncodedEventPtr& event) {
    if (!event) return;
    // Sessions by the loop they run on; the calling thread serves its own at
    // once (unless events handed over wait there) and hands each other loop
    // its whole share in one push.
    asio::io_context* const here = IoPool::current();
    std::vector<std::pair<LoopInbox*, std::vector<std::shared_ptr<EngineSession>>>> elsewhere;
    FrameCount count(event->frames().size());
    const asio::io_context* last_loop = nullptr;
    LoopInbox* last_inbox = nullptr;
    for (Connection* const connection : connections) {
        if (!connection) continue;
        // The class is final, so an exact type match is all a cast needs
        // (dynamic_cast costs more than the rest of a delivery's queueing).
        if (typeid(*connection) != typeid(ConnectionImpl)) {
            connection->emit(event);
            continue;
        }
        auto session = static_cast<const ConnectionImpl*>(connection)->session();
        if (!session) continue;
        const asio::io_context* loop = &session->strand().get_inner_executor().context();
        if (loop != last_loop) {
            last_loop = loop;
            last_inbox = session->core().pool ? session->core().pool->inbox(*loop) : nullptr;
        }
        if (!last_inbox || (loop == here && !last_inbox->waiting())) {
            if (session->send_uncounted(event->frames())) count.add(session->core());
            continue;
        }
        auto group = std::find_if(elsewhere.begin(), elsewhere.end(),
                                  [inbox = last_inbox](const auto& g) { return g.first == inbox; });
        if (group == elsewhere.end()) group = elsewhere.insert(elsewhere.end(), {last_inbox, {}});
        group->second.push_back(std::move(session));
    }
    for (auto& [inbox, sessions] : elsewhere) inbox->push(sessions, event);
}

void ConnectionImpl::send_frames(const std::vector<OutFrame>& frames) {
    if (!open_) return;
    if (auto session = session_.lock()) session->send(frames);
}

void ConnectionImpl::disconnect() {
    auto session = session_.lock();
    if (!session || !open_) return;
    // Holding the session keeps its SioSocket alive; it checks the
    // connection is still the current one.
    asio::post(session->strand(), [session, owner = owner_, self = shared_from_this()] {
        owner->disconnect(*self);
    });
}

SioSocket::SioSocket(EngineSession& session)
    : session_(session), core_(session.core()) {
    const auto& o = core_.options;
    if (o.event_rate > 0) bucket_ = std::make_unique<TokenBucket>(o.event_rate, o.event_burst > 0 ? o.event_burst : o.event_rate);
}

SioSocket::~SioSocket() { session_.deadlines().cancel(*this); }

void SioSocket::on_open() { session_.deadlines().arm(*this, core_.options.connect_timeout); }

void SioSocket::deadline_passed(std::uint32_t generation) {
    // Under the deadline service's lock: the reference moves into the handler.
    // The session owns this socket, so holding it keeps `this` alive.
    if (auto session = session_.weak_from_this().lock())
        asio::post(session_.strand(), [this, session = std::move(session), generation] {
            if (current(generation) && !connected_once_) session_.close("connect timeout", true);
        });
}

template <class F>
void SioSocket::guarded(F&& callback, bool close_on_error) {
    try {
        callback();
    } catch (const std::exception& e) {
        // One connection's failure stays with that connection.
        core_.counters.application_errors++;
        core_.report_application_error(e);
        if (close_on_error) session_.close("application error", true);
    }
}

void SioSocket::protocol_error() {
    core_.counters.protocol_errors++;
    session_.close("parse error", true);
}

void SioSocket::on_message(std::string text) {
    if (partial_) return protocol_error();  // text while attachments were due
    auto decoded = decode_sio_packet(text, SioLimits{core_.options.max_attachments});
    if (!decoded) return protocol_error();
    auto& packet = *decoded.packet;
    if (packet.attachments > 0) {
        partial_ = std::make_unique<Partial>(Partial{std::move(packet), {}});
        return;
    }
    dispatch(std::move(packet));
}

void SioSocket::on_binary(std::string bytes) {
    if (!partial_) return protocol_error();  // binary data nobody announced
    partial_->attachments.push_back(std::move(bytes));
    if (partial_->attachments.size() < partial_->packet.attachments) return;
    const auto partial = std::move(partial_);
    SioPacket packet = std::move(partial->packet);
    if (!packet.data || !reconstruct_attachments(*packet.data, partial->attachments)) return protocol_error();
    packet.type = packet.type == SioPacketType::binary_event ? SioPacketType::event : SioPacketType::ack;
    dispatch(std::move(packet));
}

void SioSocket::dispatch(SioPacket packet) {
    switch (packet.type) {
        case SioPacketType::connect:
            return on_connect_packet(packet);
        case SioPacketType::event:
        case SioPacketType::binary_event:
            if (packet.nsp != "/" || !connection_) return;  // not connected there: ignored
            return on_event_packet(std::move(packet));
        case SioPacketType::ack:
        case SioPacketType::binary_ack:
            // The server never asks for acknowledgements; a stray one is harmless.
            return;
        case SioPacketType::disconnect:
            if (packet.nsp == "/" && connection_) end_connection("client namespace disconnect");
            return;
        case SioPacketType::connect_error:
            return protocol_error();  // only a server sends it
    }
}

void SioSocket::on_connect_packet(const SioPacket& packet) {
    if (packet.nsp != "/") {
        SioPacket refusal;
        refusal.type = SioPacketType::connect_error;
        refusal.nsp = packet.nsp;
        refusal.data = Json{{"message", "Invalid namespace"}};
        send_packet(std::move(refusal));
        return;
    }
    if (connection_) return protocol_error();  // already connected
    connected_once_ = true;
    session_.deadlines().cancel(*this);
    connection_ = std::make_shared<ConnectionImpl>(ServerCore::random_id(), session_.weak_from_this(), this,
                                                   session_.remote_address());
    core_.counters.connections_open++;
    core_.counters.connections_total++;
    SioPacket accepted;
    accepted.type = SioPacketType::connect;
    accepted.data = Json{{"sid", connection_->id()}};
    send_packet(std::move(accepted));
    guarded([&] { core_.app.on_connect(connection_); });
}

void SioSocket::on_event_packet(SioPacket packet) {
    if (bucket_ && !bucket_->try_take()) {
        core_.counters.events_rate_limited++;
        if (core_.options.rate_limit_action == RateLimitAction::disconnect) session_.close("rate limited", true);
        return;
    }
    core_.counters.events_in++;
    Json& data = *packet.data;
    const std::string name = data[0].get<std::string>();
    data.erase(data.begin());
    ConnectionPtr connection = connection_;
    if (!packet.id) {
        guarded([&] { core_.app.on_event(connection, name, std::move(data)); });
        return;
    }
    auto used = std::make_shared<std::atomic<bool>>(false);
    AckFn ack = [weak = std::weak_ptr(connection_), id = *packet.id, used](const Json& args) {
        if (used->exchange(true)) return;
        auto c = weak.lock();
        if (!c) return;
        SioPacket answer;
        answer.type = SioPacketType::ack;
        answer.id = id;
        answer.data = args.is_array() ? args : Json::array({args});
        c->send_frames(to_message_frames(encode_sio_packet(std::move(answer))));
    };
    guarded([&] { core_.app.on_event_with_ack(connection, name, std::move(data), std::move(ack)); });
}

void SioSocket::end_connection(const std::string& reason) {
    auto connection = std::move(connection_);
    connection->mark_closed();
    core_.counters.connections_open--;
    guarded([&] { core_.app.on_disconnect(connection, reason); }, /*close_on_error=*/false);
    core_.adapter->leave_all(*connection);
}

void SioSocket::disconnect(const ConnectionImpl& connection) {
    if (connection_.get() != &connection) return;
    SioPacket bye;
    bye.type = SioPacketType::disconnect;
    send_packet(std::move(bye));
    end_connection("server namespace disconnect");
    session_.close("server namespace disconnect", true);
}

void SioSocket::on_close(const std::string& reason) {
    session_.deadlines().cancel(*this);
    if (connection_) end_connection(reason);
}

void SioSocket::send_packet(SioPacket packet) { session_.send(to_message_frames(encode_sio_packet(std::move(packet)))); }

}  // namespace kelvarin::sio
