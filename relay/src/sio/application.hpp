#pragma once
// The seam between the Socket.IO server (transport, engine, parser, rooms
// adapter) and the application built on it (the chat relay, the echo
// example): `Application` for Socket.IO, `EngineApplication` for one that
// speaks bare Engine.IO messages.
//
// Threading: the server runs on several threads. Callbacks of one connection
// never overlap and arrive in order; callbacks of different connections may run
// at the same time, so an application guards the state it shares.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::sio {

using Json = nlohmann::json;

// An event as it goes on the wire once, encoded: built once, sent to many.
class EncodedEvent;
using EncodedEventPtr = std::shared_ptr<const EncodedEvent>;

// Encodes `event` with its arguments (a JSON array; binary values become
// attachments) into the packet(s) every transport can send unchanged. Events
// are encoded for the main namespace; one sent to a connection of another
// namespace gets that namespace put in as it is queued.
EncodedEventPtr encode_event(std::string_view event, const Json& args);
// The same for an event with one argument given as JSON text (see
// json_text.hpp), for events sent too often to build a Json for each; the
// text is not checked and can hold no binary value.
EncodedEventPtr encode_event_json(std::string_view event, std::string_view payload_json);

// One client connected to one namespace, as the application sees it. A
// client connected to several namespaces is one Connection in each.
class Connection {
public:
    virtual ~Connection() = default;

    // The Socket.IO socket id of this connection (not a user-facing id).
    virtual const std::string& id() const = 0;
    // The namespace, "/" for the main one: the default, so that connections
    // an application makes itself (test doubles) need not say.
    virtual const std::string& nsp() const {
        static const std::string main = "/";
        return main;
    }
    // The peer's IP address as text, for per-address limits.
    virtual const std::string& remote_address() const = 0;

    // Queues an event for this client. Thread-safe, never blocks. A client
    // whose queue outgrows the server's limit is disconnected.
    virtual void emit(EncodedEventPtr event) = 0;
    void emit(std::string_view event, const Json& payload) { emit(encode_event(event, Json::array({payload}))); }

    // Sends DISCONNECT for this namespace; the underlying session is closed
    // once the client is connected to no other. Thread-safe.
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

    // Whether clients may connect to namespace `nsp` (it begins with "/");
    // any other gets CONNECT_ERROR "Invalid namespace". Only "/" by default.
    virtual bool accepts_namespace(std::string_view nsp) { return nsp == "/"; }
    // After the client's CONNECT to an accepted namespace was answered.
    virtual void on_connect(const ConnectionPtr& connection) = 0;
    // The same with the CONNECT packet's payload (`auth`: the object the
    // client sent, null when it sent none). By default goes to on_connect.
    virtual void on_connect_with_auth(const ConnectionPtr& connection, const Json& auth) {
        (void)auth;
        on_connect(connection);
    }
    // A well-formed EVENT; `args` is the JSON array after the event name, with
    // binary attachments already put back in place (as Json binary values).
    virtual void on_event(const ConnectionPtr& connection, std::string_view event, Json args) = 0;
    // A well-formed EVENT whose sender asked for an acknowledgement. By default
    // no answer is sent and the event goes to on_event like any other.
    virtual void on_event_with_ack(const ConnectionPtr& connection, std::string_view event, Json args,
                                   AckFn /*ack*/) {  // NOLINT(performance-unnecessary-value-param): overrides own it
        on_event(connection, event, std::move(args));
    }
    // Once per connection that saw on_connect, whatever ended it.
    virtual void on_disconnect(const ConnectionPtr& connection, std::string_view reason) = 0;
};

// One Engine.IO session, for an application without the Socket.IO layer.
class EngineConnection {
public:
    virtual ~EngineConnection() = default;

    // The Engine.IO session id.
    virtual const std::string& id() const = 0;
    virtual const std::string& remote_address() const = 0;
    // Queues one message packet. Thread-safe, never blocks; nothing is sent
    // once the session has ended.
    virtual void send_text(std::string_view text) = 0;
    virtual void send_binary(std::string_view bytes) = 0;
    // Sends what is queued, then the close packet. Thread-safe.
    virtual void close() = 0;
};
using EngineConnectionPtr = std::shared_ptr<EngineConnection>;

// Callbacks of one session never overlap and arrive in order, as above.
class EngineApplication {
public:
    virtual ~EngineApplication() = default;

    virtual void on_open(const EngineConnectionPtr& connection) = 0;
    // One message packet: text, or raw bytes when `binary`.
    virtual void on_message(const EngineConnectionPtr& connection, std::string data, bool binary) = 0;
    // Once per session, whatever ended it.
    virtual void on_close(const EngineConnectionPtr& connection, std::string_view reason) = 0;
};

}  // namespace kelvarin::sio
