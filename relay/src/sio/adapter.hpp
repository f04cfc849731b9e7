#pragma once
// Rooms: named groups of connections an event can be broadcast to. The
// interface names connections by reference and rooms by name only, so an
// adapter that spans several server nodes can implement it later.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application.hpp"

namespace kelvarin::sio {

class Adapter {
public:
    virtual ~Adapter() = default;

    virtual void join(const ConnectionPtr& connection, const std::string& room) = 0;
    virtual void leave(const Connection& connection, const std::string& room) = 0;
    // Every room of a connection; the server calls it when a connection ends.
    virtual void leave_all(const Connection& connection) = 0;
    // Sends the same encoded bytes to every member of `room` but the one whose
    // id is `except_id` (empty: nobody is skipped).
    virtual void broadcast(const std::string& room, const EncodedEventPtr& event, std::string_view except_id = {}) = 0;
    // The ids of a room's members on this node.
    virtual std::vector<std::string> members(const std::string& room) const = 0;
    virtual std::vector<std::string> rooms_of(const Connection& connection) const = 0;
};

// Rooms of this process only. Thread-safe.
class LocalAdapter final : public Adapter {
public:
    void join(const ConnectionPtr& connection, const std::string& room) override;
    void leave(const Connection& connection, const std::string& room) override;
    void leave_all(const Connection& connection) override;
    void broadcast(const std::string& room, const EncodedEventPtr& event, std::string_view except_id = {}) override;
    std::vector<std::string> members(const std::string& room) const override;
    std::vector<std::string> rooms_of(const Connection& connection) const override;
    std::size_t room_count() const;

private:
    mutable std::shared_mutex mutex_;
    // Weak references: a room never keeps a finished connection alive.
    std::map<std::string, std::map<std::string, std::weak_ptr<Connection>, std::less<>>, std::less<>> rooms_;
    std::map<std::string, std::set<std::string>, std::less<>> rooms_by_connection_;
};

// A room model spread over several server nodes, as socket.io's own
// adapters spread theirs: each node keeps its connections, the adapter keeps
// who is in which room on every node and carries events between nodes. The
// application reaches the other nodes only through this seam, and hears from
// them through a ClusterReceiver.
struct ClusterMember {
    std::string user_id;
    std::string display_name;
    std::string public_key;
};

class ClusterReceiver {
public:
    virtual ~ClusterReceiver() = default;
    // An event for this node's members of `room`, but `except_user`. Events
    // of one room arrive one at a time, in the order they were sent. A
    // non-zero `message_id` marks a stored message: it may come twice (after
    // a lost subscription), and a member who has it already is skipped.
    virtual void room_event(const std::string& room, std::string_view except_user, std::int64_t message_id,
                            const EncodedEventPtr& event) = 0;
    // An event for one member of `room` on this node.
    virtual void member_event(const std::string& room, std::string_view user_id, const EncodedEventPtr& event) = 0;
    // Every member on this node; `visit` gets the room and the member.
    virtual void for_each_member(const std::function<void(const std::string&, const ClusterMember&)>& visit) = 0;
    // The newest stored message `room_event` delivered in `room`; 0 when none.
    virtual std::int64_t last_delivered(const std::string& room) = 0;
};

// Thrown when the other nodes cannot be reached.
class ClusterUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClusterAdapter {
public:
    virtual ~ClusterAdapter() = default;

    virtual void set_receiver(ClusterReceiver& receiver) = 0;
    // Counted: the node hears `room`'s events while at least one caller
    // holds it. Returns once events sent from now on will arrive; throws
    // ClusterUnavailable.
    virtual void hold_room(const std::string& room) = 0;
    virtual void release_room(const std::string& room) = 0;
    // Records the member on this node and answers with everyone in the room
    // on any node, the new member included. With `announcement` (JSON
    // text), every node's other members of the room get `announce_event`.
    // Throws ClusterUnavailable.
    virtual std::vector<ClusterMember> add_member(const std::string& room, const ClusterMember& member,
                                                  std::string_view announce_event, std::string_view announcement) = 0;
    // Forgets the member; every node's members of the room get the event.
    virtual void remove_member(const std::string& room, const std::string& user_id, std::string_view event,
                               std::string_view payload) = 0;
    // To every member of `room` on every node, but `except_user`.
    virtual void broadcast(const std::string& room, std::string_view except_user, std::string_view event,
                           std::string_view payload) = 0;
    // To one member of `room`, on whichever node it is; dropped when it is
    // in no node's room.
    virtual void send_to_member(const std::string& room, const std::string& user_id, std::string_view event,
                                std::string_view payload) = 0;

    // A count of password failures per client address shared by all nodes.
    virtual bool failures_exhausted(const std::string& address, std::size_t limit) = 0;
    virtual void record_failure(const std::string& address, std::chrono::seconds window) = 0;
};

}  // namespace kelvarin::sio
