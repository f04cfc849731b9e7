// What the other nodes (through a spanning adapter) send this node's members.
#include "relay.hpp"

namespace kelvarin::relay {

std::shared_ptr<Relay::Room> Relay::open_room(const std::string& room_id) {
    std::shared_lock lock(mutex_);
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : it->second;
}

void Relay::room_event(const std::string& room_id, const sio::RoomEvent& event, const sio::EncodedEventPtr& encoded) {
    const std::shared_ptr<Room> room = open_room(room_id);
    if (!room) return;
    // Under the room's lock, so each joiner gets it either held back or as a
    // member, never both.
    std::lock_guard room_lock(room->mutex);
    if (!room->joining.empty()) queue_for_joiners(*room, event, encoded);
    if (!room->views.empty() && event.message_id == 0 && (event.name == "user_joined" || event.name == "user_left") &&
        !event.except.empty() && deliver_past_views_locked(*room, event, encoded))
        return;
    adapter_.deliver_here(room_id, encoded, event.except, event.message_id);
}

void Relay::member_event(const std::string& room_id, std::string_view user_id, const sio::EncodedEventPtr& encoded) {
    const std::shared_ptr<Room> room = open_room(room_id);
    if (!room) return;
    std::lock_guard room_lock(room->mutex);
    // Announced already, so others may answer a joiner before it is admitted.
    if (const auto j = room->joining.find(user_id); j != room->joining.end() && !j->second.member) {
        if (!j->second.overflowed) j->second.queued.push_back(Queued{0, encoded, Queued::Change::none, {}});
        return;
    }
    // The target may have left since the sender's node looked; then it is dropped.
    adapter_.deliver_to_member_here(room_id, user_id, encoded);
}

}  // namespace kelvarin::relay
