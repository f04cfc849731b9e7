#pragma once
// The seam between the Socket.IO server (transport, engine, parser, rooms
// adapter) and the application built on it (the chat relay, the echo example).
//
// Threading: the server runs on several threads. Callbacks of one connection
// never overlap and arrive in order; callbacks of different connections may run
// at the same time, so an application guards the state it shares.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarin::sio {

using Json = nlohmann::json;

// An event as it goes on the wire once, encoded: built once, sent to many.
class EncodedEvent;
using EncodedEventPtr = std::shared_ptr<const EncodedEvent>;

// Encodes `event` with its arguments (a JSON array; binary values become
// attachments) into the packet(s) every transport can send unchanged.
EncodedEventPtr encode_event(std::string_view event, const Json& args);
// The same for an event with one argument given as JSON text (see
// json_text.hpp), for events sent too often to build a Json for each; the
// text is not checked and can hold no binary value.
EncodedEventPtr encode_event_json(std::string_view event, std::string_view payload_json);

// One client connected to the main namespace, as the application sees it.
class Connection {
public:
    virtual ~Connection() = default;

    // The Socket.IO socket id of this connection (not a user-facing id).
    virtual const std::string& id() const = 0;
    // The peer's IP address as text, for per-address limits.
    virtual const std::string& remote_address() const = 0;

    // Queues an event for this client. Thread-safe, never blocks. A client
    // whose queue outgrows the server's limit is disconnected.
    virtual void emit(EncodedEventPtr event) = 0;
    void emit(std::string_view event, const Json& payload) {
        emit(encode_event(event, Json::array({payload})));
    }

    // Sends DISCONNECT and closes the underlying session. Thread-safe.
    virtual void disconnect() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Queues one event for many clients: the same as emit() on each, but clients
// served by another thread are reached with one hand-off per thread instead
// of one per client, which matters for every broadcast to a room. The caller
// keeps the connections alive for the call; none is held after it.
void emit_to_all(std::span<Connection* const> connections, const EncodedEventPtr& event);

// Answers a client event that asked for an acknowledgement; `args` is a JSON
// array (binary values become attachments). Thread-safe; only the first call
// sends anything, and nothing is sent once the connection has ended.
using AckFn = std::function<void(const Json& args)>;

class Application {
public:
    virtual ~Application() = default;

    // After the client's CONNECT to "/" was accepted.
    virtual void on_connect(const ConnectionPtr& connection) = 0;
    // A well-formed EVENT; `args` is the JSON array after the event name, with
    // binary attachments already put back in place (as Json binary values).
    virtual void on_event(const ConnectionPtr& connection, std::string_view event, Json args) = 0;
    // A well-formed EVENT whose sender asked for an acknowledgement. By default
    // no answer is sent and the event goes to on_event like any other.
    virtual void on_event_with_ack(const ConnectionPtr& connection, std::string_view event, Json args, AckFn ack) {
        (void)ack;
        on_event(connection, event, std::move(args));
    }
    // Once per connection that saw on_connect, whatever ended it.
    virtual void on_disconnect(const ConnectionPtr& connection, std::string_view reason) = 0;
};

}  // namespace kelvarin::sio
