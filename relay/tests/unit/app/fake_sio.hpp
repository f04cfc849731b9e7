#pragma once
// A stand-in for the Socket.IO server behind the application seam: events are
// kept as name and payload, and each fake connection records what it got.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sio/application.hpp"

namespace kelvarin::sio {

class EncodedEvent {
public:
    std::string name;
    Json args;
};

}  // namespace kelvarin::sio

namespace kelvarin::testing {

struct Received {
    std::string name;
    nlohmann::json payload;  // the first argument, or null
};

class FakeConnection final : public sio::Connection {
public:
    FakeConnection(std::string id, std::string address) : id_(std::move(id)), address_(std::move(address)) {}

    const std::string& id() const override { return id_; }
    const std::string& remote_address() const override { return address_; }
    void emit(sio::EncodedEventPtr event) override;
    void disconnect() override;

    // Everything received so far, and forgets it.
    std::vector<Received> take();
    // Received events named `name`, without forgetting anything.
    std::vector<Received> named(const std::string& name);
    bool disconnected();
    // Runs inside emit, before the event is recorded.
    std::function<void(const Received&)> on_emit;

private:
    std::string id_;
    std::string address_;
    std::mutex mutex_;
    std::vector<Received> received_;
    bool disconnected_ = false;
};

}  // namespace kelvarin::testing
