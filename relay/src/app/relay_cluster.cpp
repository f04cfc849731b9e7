// The relay's side of cluster mode: applying what other nodes report about
// their members, and handing their events to this node's members.
#include "codec/base64.hpp"
#include "relay.hpp"

#include <boost/container/small_vector.hpp>

namespace kelvarin::relay {
namespace {

sio::EncodedEventPtr encode(std::string_view event, sio::Json payload) {
    return sio::encode_event(event, sio::Json::array({std::move(payload)}));
}

}  // namespace

void Relay::remote_member_joined(cluster::NodeId node, const cluster::MemberJoined& member) {
    // A node moves a user by leaving the old room first; if that frame was
    // lost in a reconnect, the move is made whole here.
    if (const auto old = remote_.room_of(node, member.user_id); old && *old != member.room_id)
        remote_member_left(node, cluster::MemberLeft{*old, member.user_id});

    // Held shared throughout: a join that makes the room live here (under the
    // exclusive lock) comes wholly before or after this change.
    std::shared_lock lock(mutex_);
    const auto it = rooms_.find(member.room_id);
    if (it == rooms_.end()) {
        remote_.add(node, member.room_id, member.user_id, member.display_name, member.public_key);
        return;
    }
    Room& room = *it->second;
    std::lock_guard room_lock(room.mutex);
    // An id of this node's own is never taken over by another node.
    if (room.members.contains(member.user_id)) return;
    const auto result = remote_.add(node, member.room_id, member.user_id, member.display_name, member.public_key);
    if (result.outcome != cluster::AddOutcome::added) return;
    const auto announcement = encode("user_joined", sio::Json{{"user_id", member.user_id},
                                                             {"public_key", member.public_key},
                                                             {"display_name", member.display_name}});
    deliver_to_room(room, announcement);
}

void Relay::remote_member_left(cluster::NodeId node, const cluster::MemberLeft& member) {
    std::shared_lock lock(mutex_);
    const auto it = rooms_.find(member.room_id);
    if (it == rooms_.end()) {
        remote_.remove(node, member.room_id, member.user_id);
        return;
    }
    Room& room = *it->second;
    std::lock_guard room_lock(room.mutex);
    if (!remote_.remove(node, member.room_id, member.user_id)) return;
    const auto notice = encode("user_left", sio::Json{{"user_id", member.user_id}});
    deliver_to_room(room, notice);
}

void Relay::remote_node_gone(cluster::NodeId node) {
    for (const auto& [room_id, user_id] : remote_.of_node(node))
        remote_member_left(node, cluster::MemberLeft{room_id, user_id});
}

std::shared_ptr<Relay::Room> Relay::open_room(const std::string& room_id) {
    std::shared_lock lock(mutex_);
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : it->second;
}

void Relay::remote_room_event(const cluster::RoomEvent& event) {
    const std::shared_ptr<Room> room = open_room(event.room_id);
    if (!room) return;
    std::lock_guard room_lock(room->mutex);
    // The room's lock keeps the members' connections alive meanwhile.
    boost::container::small_vector<sio::Connection*, 32> to;
    for (const auto& [user_id, member] : room->members) {
        if (user_id == event.except_user) continue;
        if (event.message_id != 0 && event.message_id <= member.history_upto) continue;
        to.push_back(member.client->connection.get());
    }
    if (to.empty()) return;
    // Encoded once for all members here.
    sio::emit_to_all({to.data(), to.size()}, encode(event.event, event.payload));
    events_delivered_.fetch_add(to.size(), std::memory_order_relaxed);
}

void Relay::remote_direct_event(const cluster::DirectEvent& event) {
    const std::shared_ptr<Room> room = open_room(event.room_id);
    if (!room) return;
    std::lock_guard room_lock(room->mutex);
    // The target may have left since the sender's node looked; then it is dropped.
    if (const auto it = room->members.find(event.user_id); it != room->members.end())
        deliver(it->second.client->connection, encode(event.event, event.payload));
}

void Relay::for_each_local_member(const std::function<void(const cluster::MemberJoined&)>& visit) {
    std::vector<std::shared_ptr<Room>> rooms;
    {
        std::shared_lock lock(mutex_);
        rooms.reserve(rooms_.size());
        for (const auto& [room_id, room] : rooms_) rooms.push_back(room);
    }
    for (const auto& room : rooms) {
        std::lock_guard room_lock(room->mutex);
        for (const auto& [user_id, member] : room->members)
            visit(cluster::MemberJoined{room->id, std::string(user_id), member.client->display_name,
                                        codec::base64_encode(member.public_key_der)});
    }
}

}  // namespace kelvarin::relay
