#pragma once
// The layer above an engine session for an Engine.IO-only application: each
// message packet goes to the application as it is, and what it sends leaves
// as one message packet.
#include <atomic>
#include <memory>
#include <string>

#include "application.hpp"
#include "engine_session.hpp"

namespace kelvarin::sio {

class EngineConnectionImpl final : public EngineConnection {
public:
    EngineConnectionImpl(std::string id, std::weak_ptr<EngineSession> session, std::string remote_address);

    const std::string& id() const override { return id_; }
    const std::string& remote_address() const override { return remote_address_; }
    void send_text(std::string_view text) override;
    void send_binary(std::string_view bytes) override;
    void close() override;

    void mark_closed() { open_ = false; }

private:
    std::shared_ptr<EngineSession> session() const { return open_ ? session_.lock() : nullptr; }

    const std::string id_;
    const std::weak_ptr<EngineSession> session_;
    const std::string remote_address_;
    std::atomic<bool> open_{true};
};

class EngineSocket final : public SessionListener {
public:
    EngineSocket(EngineSession& session, EngineApplication& app);

    void on_open() override;
    void on_message(std::string text) override;
    void on_binary(std::string bytes) override;
    void on_close(const std::string& reason) override;

private:
    // Runs an application callback; an exception from it is reported and
    // ends this session.
    template <class F>
    void guarded(F&& callback, bool close_on_error = true);

    EngineSession& session_;
    EngineApplication& app_;
    std::shared_ptr<EngineConnectionImpl> connection_;
};

}  // namespace kelvarin::sio
