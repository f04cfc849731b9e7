#include "fake_sio.hpp"

#include "sio/adapter.hpp"

namespace kelvarin::sio {

EncodedEventPtr encode_event(std::string_view event, const Json& args) {
    return std::make_shared<const EncodedEvent>(EncodedEvent{std::string(event), args});
}

EncodedEventPtr encode_event_json(std::string_view event, std::string_view payload_json) {
    // Parsing throws on text that is not JSON, which fails the test.
    return encode_event(event, Json::array({Json::parse(payload_json)}));
}

// Test connections run on no event loop of a server: nothing gathers.
RoomLoop loop_for_room(const Connection& /*first*/) { return {}; }
void gather_on(const Connection& /*member*/, const RoomLoop& /*room*/) {}
void count_gathered(const RoomLoop& /*room*/, long /*delta*/) {}

void emit_to_all(std::span<Connection* const> connections, const EncodedEventPtr& event) {
    for (const auto& connection : connections) connection->emit(event);
}

}  // namespace kelvarin::sio

namespace kelvarin::testing {

void FakeConnection::emit(sio::EncodedEventPtr event) {
    Received r{event->name, event->args.is_array() && !event->args.empty() ? event->args[0] : nlohmann::json()};
    if (on_emit) on_emit(r);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
}

void FakeConnection::disconnect() {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
}

std::vector<Received> FakeConnection::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
}

std::vector<Received> FakeConnection::named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
        if (r.name == name) out.push_back(r);
    return out;
}

bool FakeConnection::disconnected() {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

}  // namespace kelvarin::testing
