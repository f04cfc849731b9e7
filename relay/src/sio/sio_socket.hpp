#pragma once
// The Socket.IO layer of one engine session: namespace connection, packet
// decoding with attachment reassembly, event dispatch to the application,
// acknowledgements, rate limit and connect timeout.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "application.hpp"
#include "engine_session.hpp"
#include "sio_packet.hpp"
#include "token_bucket.hpp"

namespace kelvarin::sio {

class SioSocket;

// The application's handle on a connection to "/".
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    // `owner` lives as long as the session it belongs to.
    ConnectionImpl(std::string id, std::weak_ptr<EngineSession> session, SioSocket* owner, std::string remote_address);

    const std::string& id() const override { return id_; }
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
    const std::weak_ptr<EngineSession> session_;
    SioSocket* const owner_;
    const std::string remote_address_;
    std::atomic<bool> open_{true};
};

class SioSocket final : public SessionListener {
public:
    explicit SioSocket(EngineSession& session);
    ~SioSocket() override;

    void on_open() override;
    void on_message(std::string text) override;
    void on_binary(std::string bytes) override;
    void on_close(const std::string& reason) override;

    // Server-side disconnect of `connection`, on the session's strand.
    void disconnect(const ConnectionImpl& connection);

private:
    void dispatch(SioPacket packet);
    void on_connect_packet(const SioPacket& packet);
    void on_event_packet(SioPacket packet);
    void protocol_error();
    void end_connection(const std::string& reason);
    void send_packet(SioPacket packet);
    // Runs an application callback; an exception from it is reported and,
    // with `close_on_error`, ends this session.
    template <class F>
    void guarded(F&& callback, bool close_on_error = true);

    EngineSession& session_;
    ServerCore& core_;
    boost::asio::steady_timer connect_timer_;
    std::shared_ptr<ConnectionImpl> connection_;
    bool connected_once_ = false;
    // A binary packet waiting for its attachments.
    std::optional<SioPacket> partial_;
    std::vector<std::string> attachments_;
    std::optional<TokenBucket> bucket_;
};

}  // namespace kelvarin::sio
