/*
 * Keeps rooms and their newest messages in maps in memory. A call for one room hashes its id to a
 * shard, holds that shard's mutex throughout and works on the map entry. Results are copies, so
 * the caller holds nothing that still needs the lock. Calls over all rooms lock one shard after
 * another, so their answer is not a snapshot of a single moment.
 */
#include "memory_store.hpp"

#include <algorithm>
#include <functional>

namespace kelvarin::relay {

MemoryStore::Shard& MemoryStore::shard_of(std::string_view room_id) {
    return shards_[std::hash<std::string_view>{}(room_id) % kShards];
}

std::optional<RoomRecord> MemoryStore::find_room(std::string_view room_id) {
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.rooms.find(room_id);
    if (it == shard.rooms.end()) return std::nullopt;
    return it->second.record;
}

bool MemoryStore::create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) {
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    // The check and the insert share one lock, so of two callers creating the same id only one
    // gets true.
    if (shard.rooms.find(room_id) != shard.rooms.end()) return false;
    shard.rooms.emplace(std::string(room_id), Room{room, 1, now, {}});
    return true;
}

std::optional<AppendOutcome> MemoryStore::append_message(std::string_view room_id,
                                                         std::shared_ptr<const NewMessage> shared, std::size_t keep,
                                                         boost::asio::any_io_executor, AppendCompletion) {
    const NewMessage& message = *shared;
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.rooms.find(room_id);
    // A missing room is returned as a StoreError value, not thrown.
    if (it == shard.rooms.end()) return StoreError("no such room");
    Room& room = it->second;
    auto& ring = room.messages;
    const std::int64_t id = room.next_id++;
    room.last_active = message.timestamp;
    // A non-zero `oldest` means the order wraps around the end of the vector. A push_back in that
    // state would place the new message between older ones.
    if (ring.size() > keep || (ring.size() < keep && room.oldest != 0)) {
        // The limit changed: back to plain order, the newest `keep` kept.
        std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(room.oldest), ring.end());
        room.oldest = 0;
        if (ring.size() > keep) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(keep));
    }
    // The ring is empty here, so going on would index an empty vector. The id is used up all the
    // same.
    if (keep == 0) return AppendResult{id, 0};
    if (ring.size() < keep) {
        ring.push_back(StoredMessage{id, message.sender_id, message.display_name, message.encrypted_content, message.iv,
                                     message.timestamp});
    } else {
        StoredMessage& slot = ring[room.oldest];
        slot.id = id;
        slot.sender_id.assign(message.sender_id);
        slot.display_name.assign(message.display_name);
        slot.encrypted_content.assign(message.encrypted_content);
        slot.iv.assign(message.iv);
        slot.timestamp = message.timestamp;
        // With keep 3 and ids 1 to 5, the slots now hold 4, 5, 3 and `oldest` is 2, the slot of id
        // 3.
        room.oldest = (room.oldest + 1) % ring.size();
    }
    return AppendResult{id, ring.size()};
}

std::vector<StoredMessage> MemoryStore::history(std::string_view room_id, std::size_t limit) {
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.rooms.find(room_id);
    if (it == shard.rooms.end()) return {};
    const Room& room = it->second;
    const auto& ring = room.messages;
    const std::size_t count = std::min(limit, ring.size());
    std::vector<StoredMessage> out;
    out.reserve(count);
    // Counts from the oldest message and skips those beyond the limit. For slots 4, 5, 3 and a
    // limit of 2, i is 1 and 2, which reads slots 0 and 1: ids 4 and 5. An empty ring never gets
    // to the modulo by zero.
    for (std::size_t i = ring.size() - count; i < ring.size(); ++i)
        out.push_back(ring[(room.oldest + i) % ring.size()]);
    return out;
}

void MemoryStore::touch_room(std::string_view room_id, std::int64_t now) {
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    if (const auto it = shard.rooms.find(room_id); it != shard.rooms.end()) it->second.last_active = now;
}

std::vector<std::string> MemoryStore::rooms_idle_since(std::int64_t cutoff) {
    std::vector<std::string> idle;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [id, room] : shard.rooms)
            if (room.last_active < cutoff) idle.push_back(id);
    }
    return idle;
}

void MemoryStore::delete_room(std::string_view room_id) {
    Shard& shard = shard_of(room_id);
    std::lock_guard lock(shard.mutex);
    // The messages and the id counter go with the entry, so a room created again under this id
    // numbers from 1.
    if (const auto it = shard.rooms.find(room_id); it != shard.rooms.end()) shard.rooms.erase(it);
}

std::size_t MemoryStore::room_count() {
    std::size_t count = 0;
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        count += shard.rooms.size();
    }
    return count;
}

}  // namespace kelvarin::relay
