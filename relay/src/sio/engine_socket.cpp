/*
 * Connects one engine session to an application that handles plain Engine.IO messages. Session
 * events arrive through the listener methods and reach the application under an exception guard,
 * while the application answers through a connection object that holds its session only weakly.
 * That object exists from open to close, and messages outside that span are dropped.
 */
#include "engine_socket.hpp"

#include "server_core.hpp"

namespace kelvarin::sio {

EngineConnectionImpl::EngineConnectionImpl(std::string id, std::weak_ptr<EngineSession> session,
                                           std::string remote_address)
    : id_(std::move(id)), session_(std::move(session)), remote_address_(std::move(remote_address)) {}

void EngineConnectionImpl::send_text(std::string_view text) {
    if (auto s = session()) s->send({text_frame(EnginePacketType::message, text)});
}

void EngineConnectionImpl::send_binary(std::string_view bytes) {
    if (auto s = session()) s->send({OutFrame{std::make_shared<const std::string>(bytes), true}});
}

void EngineConnectionImpl::close() {
    if (auto s = session()) s->close("forced close", true);
}

EngineSocket::EngineSocket(EngineSession& session, EngineApplication& app) : session_(session), app_(app) {}

// Catches std::exception only; anything else thrown passes on to the caller.
template <class F>
void EngineSocket::guarded(F&& callback, bool close_on_error) {
    try {
        callback();
    } catch (const std::exception& e) {
        auto& core = session_.core();
        core.counters.application_errors++;
        core.report_application_error(e);
        if (close_on_error) session_.close("application error", true);
    }
}

void EngineSocket::on_open() {
    connection_ = std::make_shared<EngineConnectionImpl>(std::string(session_.sid()), session_.weak_from_this(),
                                                         session_.remote_address());
    guarded([&] { app_.on_open(connection_); });
}

void EngineSocket::on_message(std::string text) {
    if (connection_) guarded([&] { app_.on_message(connection_, std::move(text), false); });
}

void EngineSocket::on_binary(std::string bytes) {
    if (connection_) guarded([&] { app_.on_message(connection_, std::move(bytes), true); });
}

void EngineSocket::on_close(const std::string& reason) {
    if (!connection_) return;
    // Emptying connection_ first makes a repeated close, or a message during the callback, do
    // nothing. Marking the connection closed before the callback means a send from the
    // application's on_close goes nowhere.
    auto connection = std::move(connection_);
    connection->mark_closed();
    // The session is already closing, so an error here is only counted and reported.
    guarded([&] { app_.on_close(connection, reason); }, /*close_on_error=*/false);
}

}  // namespace kelvarin::sio
