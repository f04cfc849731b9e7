// The relay's side of cluster mode: what the other nodes (through the
// cluster adapter) send this node's members.
#include <boost/container/small_vector.hpp>

#include "codec/base64.hpp"
#include "relay.hpp"

namespace kelvarin::relay {

void Relay::attach_cluster(sio::ClusterAdapter* cluster) {
    cluster_ = cluster;
    if (cluster_) cluster_->set_receiver(*this);
}

std::shared_ptr<Relay::Room> Relay::open_room(const std::string& room_id) {
    std::shared_lock lock(mutex_);
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : it->second;
}

void Relay::room_event(const std::string& room_id, std::string_view except_user, std::int64_t message_id,
                       const sio::EncodedEventPtr& event) {
    const std::shared_ptr<Room> room = open_room(room_id);
    if (!room) return;
    std::lock_guard room_lock(room->mutex);
    // A room's messages come in id order; one read back again is skipped.
    if (message_id != 0) {
        if (message_id <= room->last_delivered) return;
        room->last_delivered = message_id;
    }
    if (!room->joining.empty()) queue_for_joiners(*room, message_id, event, except_user);
    // The room's lock keeps the members' connections alive meanwhile.
    boost::container::small_vector<sio::Connection*, 32> to;
    for (const auto& [user_id, member] : room->members) {
        if (user_id == except_user) continue;
        if (message_id != 0 && message_id <= member.history_upto) continue;
        to.push_back(member.client->connection.get());
    }
    if (to.empty()) return;
    sio::emit_to_all({to.data(), to.size()}, event);
    events_delivered_.fetch_add(to.size(), std::memory_order_relaxed);
}

void Relay::member_event(const std::string& room_id, std::string_view user_id, const sio::EncodedEventPtr& event) {
    const std::shared_ptr<Room> room = open_room(room_id);
    if (!room) return;
    std::lock_guard room_lock(room->mutex);
    // The target may have left since the sender's node looked; then it is dropped.
    if (const auto it = room->members.find(user_id); it != room->members.end())
        deliver(it->second.client->connection, event);
    else if (const auto j = room->joining.find(user_id); j != room->joining.end())
        // Announced already, so others may answer it before it is admitted.
        if (!j->second.overflowed) j->second.queued.push_back(Queued{0, event});
}

void Relay::for_each_member(const std::function<void(const std::string&, const sio::ClusterMember&)>& visit) {
    std::vector<std::shared_ptr<Room>> rooms;
    {
        std::shared_lock lock(mutex_);
        rooms.reserve(rooms_.size());
        for (const auto& [room_id, room] : rooms_) rooms.push_back(room);
    }
    for (const auto& room : rooms) {
        std::lock_guard room_lock(room->mutex);
        for (const auto& [user_id, member] : room->members)
            visit(room->id, sio::ClusterMember{std::string(user_id), member.client->display_name,
                                               codec::base64_encode(member.public_key_der)});
    }
}

std::int64_t Relay::last_delivered(const std::string& room_id) {
    const std::shared_ptr<Room> room = open_room(room_id);
    if (!room) return 0;
    std::lock_guard room_lock(room->mutex);
    return room->last_delivered;
}

}  // namespace kelvarin::relay
