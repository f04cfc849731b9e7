#include "memory_store.hpp"

namespace kelvarin::relay {

std::optional<RoomRecord> MemoryStore::find_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return std::nullopt;
    return it->second.record;
}

bool MemoryStore::create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (rooms_.find(room_id) != rooms_.end()) return false;
    rooms_.emplace(std::string(room_id), Room{room, 1, now, {}});
    return true;
}

AppendResult MemoryStore::append_message(std::string_view room_id, const NewMessage& message, std::size_t keep) {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) throw StoreError("no such room");
    Room& room = it->second;
    const std::int64_t id = room.next_id++;
    room.messages.push_back(StoredMessage{id, message.sender_id, message.display_name, message.encrypted_content,
                                          message.iv, message.timestamp});
    while (room.messages.size() > keep) room.messages.pop_front();
    room.last_active = message.timestamp;
    return AppendResult{id, room.messages.size()};
}

std::vector<StoredMessage> MemoryStore::history(std::string_view room_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return {};
    const auto& messages = it->second.messages;
    const std::size_t skip = messages.size() > limit ? messages.size() - limit : 0;
    return {messages.begin() + static_cast<std::ptrdiff_t>(skip), messages.end()};
}

void MemoryStore::touch_room(std::string_view room_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (const auto it = rooms_.find(room_id); it != rooms_.end()) it->second.last_active = now;
}

std::vector<std::string> MemoryStore::rooms_idle_since(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> idle;
    for (const auto& [id, room] : rooms_)
        if (room.last_active < cutoff) idle.push_back(id);
    return idle;
}

void MemoryStore::delete_room(std::string_view room_id) {
    std::lock_guard lock(mutex_);
    if (const auto it = rooms_.find(room_id); it != rooms_.end()) rooms_.erase(it);
}

std::size_t MemoryStore::room_count() {
    std::lock_guard lock(mutex_);
    return rooms_.size();
}

}  // namespace kelvarin::relay
