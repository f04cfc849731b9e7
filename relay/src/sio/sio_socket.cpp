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

namespace {
// What a CONNECT_ERROR repeats of a refused namespace's name: enough to
// tell which it was, while a client cannot have a megabyte echoed back.
constexpr std::size_t kEchoedNamespaceBytes = 64;

// The first `limit` bytes of `text`, cut before a UTF-8 sequence rather
// than inside one (the answer may go out as a WebSocket text frame).
std::string utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}
}  // namespace

ConnectionImpl::ConnectionImpl(std::string id, std::string nsp, std::weak_ptr<EngineSession> session, SioSocket* owner,
                               std::string remote_address)
    : id_(std::move(id)),
      nsp_(std::move(nsp)),
      session_(std::move(session)),
      owner_(owner),
      remote_address_(std::move(remote_address)) {}

void ConnectionImpl::emit(EncodedEventPtr event) {
    if (!event) return;
    if (nsp_ != "/") event = in_namespace(event, nsp_);
    auto session = this->session();
    if (!session) return;
    // Behind events other threads handed to its loop, like theirs: so
    // everything sent to a client keeps the order it was sent in.
    send_to_session(std::move(session), event);
}

namespace {

// Counts what a broadcast queued with one add per server instead of one per
// receiver: the counter is shared by every thread.
class FrameCount {
public:
    explicit FrameCount(std::size_t frames_per_event) : per_event_(frames_per_event) {}
    FrameCount(const FrameCount&) = delete;
    FrameCount& operator=(const FrameCount&) = delete;
    FrameCount(FrameCount&&) = delete;
    FrameCount& operator=(FrameCount&&) = delete;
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
        // Another namespace needs its own copy of the bytes: emit() makes it.
        if (typeid(*connection) != typeid(ConnectionImpl) || connection->nsp() != "/") {
            connection->emit(event);
            continue;
        }
        auto session = static_cast<const ConnectionImpl*>(connection)->session();
        if (!session) continue;
        const asio::io_context* loop = &session->loop();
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

namespace {
// The session of one of this server's connections, or null.
std::shared_ptr<EngineSession> session_of(const Connection& connection) {
    if (typeid(connection) != typeid(ConnectionImpl)) return nullptr;
    return static_cast<const ConnectionImpl&>(connection).session();
}
}  // namespace

RoomLoop loop_for_room(const Connection& first) {
    const auto session = session_of(first);
    if (!session) return {};
    ServerCore& core = session->core();
    if (!core.options.gather_rooms || !core.pool || core.pool->size() < 2) return {};
    return {core.pool, &core.pool->least_gathered()};
}

void gather_on(const Connection& member, const RoomLoop& room) {
    if (!room.loop) return;
    if (const auto session = session_of(member)) session->request_move(*room.loop);
}

void count_gathered(const RoomLoop& room, long delta) {
    if (room.pool && room.loop) room.pool->count_gathered(*room.loop, delta);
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
    session->post([session, owner = owner_, self = shared_from_this()] { owner->disconnect(*self); });
}

SioSocket::SioSocket(EngineSession& session, Application& app) : session_(session), core_(session.core()), app_(app) {
    const auto& o = core_.options;
    if (o.event_rate > 0)
        bucket_ = std::make_unique<TokenBucket>(o.event_rate, o.event_burst > 0 ? o.event_burst : o.event_rate);
}

SioSocket::~SioSocket() { session_.deadlines().cancel(*this); }

void SioSocket::on_open() { session_.deadlines().arm(*this, core_.options.connect_timeout); }

void SioSocket::deadline_passed(std::uint32_t generation) {
    // Under the deadline service's lock: the reference moves into the handler.
    // The session owns this socket, so holding it keeps `this` alive.
    if (auto session = session_.weak_from_this().lock())
        session->post([this, session, generation] {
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

std::shared_ptr<ConnectionImpl> SioSocket::connection_to(std::string_view nsp) const {
    for (const auto& c : connections_)
        if (c->nsp() == nsp) return c;
    return nullptr;
}

void SioSocket::dispatch(SioPacket packet) {
    switch (packet.type) {
        case SioPacketType::connect: return on_connect_packet(packet);
        case SioPacketType::event:
        case SioPacketType::binary_event:
            if (auto connection = connection_to(packet.nsp)) return on_event_packet(connection, std::move(packet));
            return;  // not connected there: ignored
        case SioPacketType::ack:
        case SioPacketType::binary_ack:
            // The server never asks for acknowledgements; a stray one is harmless.
            return;
        case SioPacketType::disconnect:
            if (auto connection = connection_to(packet.nsp)) end_connection(connection, "client namespace disconnect");
            return;
        case SioPacketType::connect_error: return protocol_error();  // only a server sends it
    }
}

void SioSocket::on_connect_packet(const SioPacket& packet) {
    bool accepted = false;
    guarded([&] { accepted = app_.accepts_namespace(packet.nsp); });
    if (!accepted) {
        SioPacket refusal;
        refusal.type = SioPacketType::connect_error;
        refusal.nsp = utf8_prefix(packet.nsp, kEchoedNamespaceBytes);
        refusal.data = Json{{"message", "Invalid namespace"}};
        send_packet(std::move(refusal));
        return;
    }
    if (connection_to(packet.nsp)) return protocol_error();  // already connected
    connected_once_ = true;
    session_.deadlines().cancel(*this);
    auto connection = std::make_shared<ConnectionImpl>(ServerCore::random_id(), packet.nsp, session_.weak_from_this(),
                                                       this, session_.remote_address());
    connections_.push_back(connection);
    core_.counters.connections_open++;
    core_.counters.connections_total++;
    SioPacket answer;
    answer.type = SioPacketType::connect;
    answer.nsp = packet.nsp;
    answer.data = Json{{"sid", connection->id()}};
    send_packet(std::move(answer));
    static const Json kNoAuth;
    guarded([&] { app_.on_connect_with_auth(connection, packet.data ? *packet.data : kNoAuth); });
}

void SioSocket::on_event_packet(const std::shared_ptr<ConnectionImpl>& connection, SioPacket packet) {
    if (bucket_ && !bucket_->try_take()) {
        core_.counters.events_rate_limited++;
        if (core_.options.rate_limit_action == RateLimitAction::disconnect) session_.close("rate limited", true);
        return;
    }
    core_.counters.events_in++;
    Json& data = *packet.data;
    const std::string name = data[0].get<std::string>();
    data.erase(data.begin());
    const ConnectionPtr& handle = connection;
    if (!packet.id) {
        guarded([&] { app_.on_event(handle, name, std::move(data)); });
        return;
    }
    auto used = std::make_shared<std::atomic<bool>>(false);
    AckFn ack = [weak = std::weak_ptr(connection), id = *packet.id, used](const Json& args) {
        if (used->exchange(true)) return;
        auto c = weak.lock();
        if (!c) return;
        SioPacket answer;
        answer.type = SioPacketType::ack;
        answer.nsp = c->nsp();
        answer.id = id;
        answer.data = args.is_array() ? args : Json::array({args});
        c->send_frames(to_message_frames(encode_sio_packet(std::move(answer))));
    };
    guarded([&] { app_.on_event_with_ack(handle, name, std::move(data), std::move(ack)); });
}

void SioSocket::end_connection(std::shared_ptr<ConnectionImpl> connection, const std::string& reason) {
    std::erase(connections_, connection);
    connection->mark_closed();
    core_.counters.connections_open--;
    const ConnectionPtr& handle = connection;
    guarded([&] { app_.on_disconnect(handle, reason); }, /*close_on_error=*/false);
    core_.adapter->leave_all(*connection);
}

void SioSocket::disconnect(const ConnectionImpl& connection) {
    auto current = connection_to(connection.nsp());
    if (current.get() != &connection) return;
    SioPacket bye;
    bye.type = SioPacketType::disconnect;
    bye.nsp = connection.nsp();
    send_packet(std::move(bye));
    end_connection(current, "server namespace disconnect");
    if (connections_.empty()) session_.close("server namespace disconnect", true);
}

void SioSocket::on_close(const std::string& reason) {
    session_.deadlines().cancel(*this);
    while (!connections_.empty()) end_connection(connections_.back(), reason);
}

void SioSocket::send_packet(SioPacket packet) {
    session_.send(to_message_frames(encode_sio_packet(std::move(packet))));
}

}  // namespace kelvarin::sio
