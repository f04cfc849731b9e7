#pragma once
// The Socket.IO layer of one engine session: namespace connections, packet
// decoding with attachment reassembly, event dispatch to the application,
// acknowledgements, rate limit and connect timeout.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application.hpp"
#include "deadlines.hpp"
#include "engine_session.hpp"
#include "sio_packet.hpp"
#include "token_bucket.hpp"

namespace kelvarin::sio {

class SioSocket;

// The application's handle on a connection to one namespace.
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    // `owner` lives as long as the session it belongs to.
    ConnectionImpl(std::string id, std::string nsp, std::weak_ptr<EngineSession> session, SioSocket* owner,
                   std::string remote_address);

    const std::string& id() const override { return id_; }
    const std::string& nsp() const override { return nsp_; }
    const std::string& remote_address() const override { return remote_address_; }
    void emit(EncodedEventPtr event) override;
    void disconnect() override;

    // Called on the session's strand when the connection ends.
    void mark_closed() { open_ = false; }
    bool open() const { return open_; }

    void send_frames(const std::vector<OutFrame>& frames);
    // The session, while the connection is open.
    std::shared_ptr<EngineSession> session() const { return open_ ? session_.lock() : nullptr; }

private:
    const std::string id_;
    const std::string nsp_;
    const std::weak_ptr<EngineSession> session_;
    SioSocket* const owner_;
    const std::string remote_address_;
    std::atomic<bool> open_{true};
};

class SioSocket final : public SessionListener, private Deadline {
public:
    SioSocket(EngineSession& session, Application& app);
    ~SioSocket() override;
    SioSocket(const SioSocket&) = delete;
    SioSocket& operator=(const SioSocket&) = delete;
    SioSocket(SioSocket&&) = delete;
    SioSocket& operator=(SioSocket&&) = delete;

    void on_open() override;
    void on_message(std::string text) override;
    void on_binary(std::string bytes) override;
    void on_close(const std::string& reason) override;
    // Once connected, nothing of this layer waits on the session's loop.
    bool movable() const override { return connected_once_; }

    // Server-side disconnect of `connection`, on the session's strand.
    void disconnect(const ConnectionImpl& connection);

private:
    void dispatch(SioPacket packet);
    void on_connect_packet(const SioPacket& packet);
    void on_event_packet(const std::shared_ptr<ConnectionImpl>& connection, SioPacket packet);
    void protocol_error();
    // The connection to `nsp`, if the client has one.
    std::shared_ptr<ConnectionImpl> connection_to(std::string_view nsp) const;
    // By value: it may be an element of connections_, which this removes.
    void end_connection(std::shared_ptr<ConnectionImpl> connection, const std::string& reason);
    void send_packet(SioPacket packet);
    // The connect timeout.
    void deadline_passed(std::uint32_t generation) override;
    // Runs an application callback; an exception from it is reported and,
    // with `close_on_error`, ends this session.
    template <class F>
    void guarded(F&& callback, bool close_on_error = true);

    EngineSession& session_;
    ServerCore& core_;
    Application& app_;
    // One per namespace the client is connected to; mostly just "/".
    std::vector<std::shared_ptr<ConnectionImpl>> connections_;
    bool connected_once_ = false;
    // A binary packet waiting for its attachments; rare, so kept apart.
    struct Partial {
        SioPacket packet;
        std::vector<std::string> attachments;
    };
    std::unique_ptr<Partial> partial_;
    std::unique_ptr<TokenBucket> bucket_;  // only with a rate limit
};

}  // namespace kelvarin::sio
