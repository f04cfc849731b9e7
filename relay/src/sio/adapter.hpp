#pragma once
// Rooms: named groups of connections an event can be broadcast to, and the
// one place that knows who is in which. As with socket.io's adapters, the
// in-memory LocalAdapter is the base, and an adapter that spans several
// server nodes extends it: it keeps this node's members the same way and
// adds the other nodes (who is in a room anywhere, carrying events between
// nodes). An application runs on either through this one interface.
//
// A room's members are named by the application's member id (socket.io's
// socket.data), not by connection: that is what other nodes know them by.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <boost/container/small_vector.hpp>

#include "application.hpp"

namespace boost::asio {
class io_context;
}

namespace kelvarin::sio {

class IoPool;

// A room's members kept on one event loop, so that a broadcast wakes no
// other loop. The loop a room first joined by `first` gathers on: of the
// loops of its server, the one with the fewest members gathered (none when
// the server does not move connections, or `first` is not one of its).
struct RoomLoop {
    IoPool* pool = nullptr;
    boost::asio::io_context* loop = nullptr;
};
RoomLoop loop_for_room(const Connection& first);
// Moves a member to its room's loop (when it can move) ...
void gather_on(const Connection& member, const RoomLoop& room);
// ... and counts the members gathered there, which the next room's choice
// goes by.
void count_gathered(const RoomLoop& room, long delta);
// Rooms up to this many members here are gathered; a bigger one is spread
// over the loops its members came on, each sending its share.
inline constexpr std::size_t kGatheredRoomMembers = 256;

// What every node may know of a member.
struct MemberData {
    std::string user_id;
    std::string display_name;
    std::string public_key;
};

// An event for a room or a member: its name and its one argument as JSON
// text, which is what goes to other nodes.
struct RoomEvent {
    std::string_view name{};
    std::string_view payload{};
    // A member the event skips (empty: none).
    std::string_view except{};
    // Non-zero: a stored message, numbered in the room's order. A member
    // that has it already (see `join`) is skipped.
    std::int64_t message_id = 0;
};

// What a spanning adapter hands the application from other nodes. Events of
// one room arrive one at a time, in the order they were sent, and a stored
// message at most once; the application passes each on with `deliver_here`
// (or `deliver_to_member_here`), after holding it for members it is still
// admitting.
class Receiver {
public:
    virtual ~Receiver() = default;
    virtual void room_event(const std::string& room, const RoomEvent& event, const EncodedEventPtr& encoded) = 0;
    virtual void member_event(const std::string& room, std::string_view user_id, const EncodedEventPtr& encoded) = 0;
};

// A count of password failures per client address shared by all nodes.
class FailureCount {
public:
    virtual ~FailureCount() = default;
    virtual bool exhausted(const std::string& address, std::size_t limit) = 0;
    virtual void record(const std::string& address, std::chrono::seconds window) = 0;
};

// Thrown when the other nodes cannot be reached.
class ClusterUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Adapter {
public:
    virtual ~Adapter() = default;

    // --- this node's members

    // Makes the connection member `member.user_id` of `room`; again, its
    // data and `has_upto` are replaced. `has_upto`: the newest stored
    // message the member has already; one up to it is not sent again.
    virtual void join(const std::string& room, const ConnectionPtr& connection, MemberData member,
                      std::int64_t has_upto = 0) = 0;
    // Replaces only what the member has of the stored messages.
    virtual void mark(const std::string& room, std::string_view user_id, std::int64_t has_upto) = 0;
    // Every room of a connection, on this node only; the server calls it
    // when a connection ends (after the application has heard of it).
    virtual void leave_all(const Connection& connection) = 0;
    // This node's members of `room`.
    virtual std::vector<MemberData> local_members(const std::string& room) const = 0;
    virtual std::size_t room_count() const = 0;
    // Events this node's members got through the adapter.
    virtual std::uint64_t delivered() const = 0;
    // To this node's members of `room` only: what a Receiver got.
    virtual void deliver_here(const std::string& room, const EncodedEventPtr& encoded, std::string_view except,
                              std::int64_t message_id) = 0;
    // False when the member is not on this node.
    virtual bool deliver_to_member_here(const std::string& room, std::string_view user_id,
                                        const EncodedEventPtr& encoded) = 0;

    // --- the room on every node
    //
    // Calls that send return the event as encoded for this node's members
    // when they got it then; null when they get it later, through the
    // Receiver, in the order every node sees.

    // To every member of `room` but `event.except`. A stored message was
    // sent to the other nodes with its append already; this passes it on
    // here.
    virtual EncodedEventPtr broadcast(const std::string& room, const RoomEvent& event) = 0;
    // The member leaves `room`; every other member gets `notice`.
    virtual EncodedEventPtr leave(const std::string& room, std::string_view user_id, const RoomEvent& notice) = 0;
    // To one member of `room`, wherever it is; false when it is in no room
    // as far as this node can tell.
    virtual bool send_to_member(const std::string& room, std::string_view user_id, const RoomEvent& event) = 0;

    // --- what only a spanning adapter does; a node on its own has nothing to do

    virtual void set_receiver(Receiver& receiver) { (void)receiver; }
    // Records a member about to join where every node reads it, and gives
    // every node's other members `announcement`, in one step; answers with
    // everyone in the room, the new member included. A node on its own
    // answers nullopt: the joiner is announced as it joins. Throws
    // ClusterUnavailable.
    virtual std::optional<std::vector<MemberData>> enlist(const std::string& room, const MemberData& member,
                                                          const RoomEvent& announcement) {
        (void)room, (void)member, (void)announcement;
        return std::nullopt;
    }
    // Takes back an enlisted member that did not join; the others get `notice`.
    virtual void delist(const std::string& room, std::string_view user_id, const RoomEvent& notice) {
        (void)room, (void)user_id, (void)notice;
    }
    // Counted: the node hears `room`'s events while at least one caller
    // holds it. Returns once events sent from now on will arrive; throws
    // ClusterUnavailable.
    virtual void hold_room(const std::string& room) { (void)room; }
    virtual void release_room(const std::string& room) { (void)room; }
    // Shared by every node; null on a node of its own.
    virtual FailureCount* shared_failures() { return nullptr; }
};

// Rooms of this process only. Thread-safe; never calls out while holding
// its lock but to emit, which never blocks and never calls back.
class LocalAdapter : public Adapter {
public:
    void join(const std::string& room, const ConnectionPtr& connection, MemberData member,
              std::int64_t has_upto = 0) override;
    void mark(const std::string& room, std::string_view user_id, std::int64_t has_upto) override;
    void leave_all(const Connection& connection) override;
    std::vector<MemberData> local_members(const std::string& room) const override;
    std::size_t room_count() const override;
    std::uint64_t delivered() const override { return delivered_.load(std::memory_order_relaxed); }
    void deliver_here(const std::string& room, const EncodedEventPtr& encoded, std::string_view except,
                      std::int64_t message_id) override;
    bool deliver_to_member_here(const std::string& room, std::string_view user_id,
                                const EncodedEventPtr& encoded) override;
    EncodedEventPtr broadcast(const std::string& room, const RoomEvent& event) override;
    EncodedEventPtr leave(const std::string& room, std::string_view user_id, const RoomEvent& notice) override;
    bool send_to_member(const std::string& room, std::string_view user_id, const RoomEvent& event) override;

protected:
    // This node's members of `room` leave it; false when it was not one.
    bool leave_here(const std::string& room, std::string_view user_id);
    // Every member of every room here, for an adapter that records them
    // elsewhere again (after a lost connection).
    std::vector<std::pair<std::string, MemberData>> all_members() const;

private:
    // Kept by member id, which is the data's own: no copy of it as a key.
    struct Member {
        // Changed in place but for its user id, which orders the set.
        mutable MemberData data;
        mutable ConnectionPtr connection;
        mutable std::int64_t has_upto = 0;
        // Counted on the room's loop.
        mutable bool gathered = false;
    };
    struct ById {
        using is_transparent = void;
        static std::string_view id(const Member& m) { return m.data.user_id; }
        static std::string_view id(std::string_view v) { return v; }
        bool operator()(const auto& a, const auto& b) const { return id(a) < id(b); }
    };
    using Members = std::set<Member, ById>;
    struct Room {
        Members members;
        // Where its members gather; none until known.
        RoomLoop loop;
    };
    struct RoomHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    // The room's members, or null; caller holds `mutex_`.
    const Members* find_locked(std::string_view room) const;
    // Drops the connection's entry for the member; caller holds `mutex_`.
    void forget_locked(const Connection& connection, std::string_view room, std::string_view user_id);

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Room, RoomHash, std::equal_to<>> rooms_;
    // Which rooms each connection is in, as (room, member id): views of the
    // keys above, which outlive them (a room goes with its last member).
    // A connection is in one room more often than not: that one inline.
    using RoomsOf = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 1>;
    std::unordered_map<const Connection*, RoomsOf> by_connection_;
    std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace kelvarin::sio
