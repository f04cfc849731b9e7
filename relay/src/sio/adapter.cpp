/*
 * Keeps the rooms of this process and delivers events to their members. Two maps are kept in step
 * under one lock: rooms_ holds each room's members by user id, and by_connection_ lists the rooms
 * of each connection, so that a closing one is removed without a search of every room. Joining
 * fills both and leaving clears both, a room going with its last member. A broadcast encodes its
 * event once before taking the lock, then picks its targets and emits under a shared lock, so
 * deliveries can run side by side. Members of small rooms are also moved to one loop and counted
 * there.
 */
#include "adapter.hpp"

#include <algorithm>
#include <mutex>
#include <boost/container/small_vector.hpp>

namespace kelvarin::sio {
namespace {

// Members a broadcast reaches, gathered under the lock: a room of a few
// dozen needs no allocation.
using Targets = boost::container::small_vector<Connection*, 32>;

}  // namespace

// The transparent hash allows a lookup by string_view without building a std::string. The result
// may be used only while the lock is held, since a leave can erase the room.
const LocalAdapter::Members* LocalAdapter::find_locked(std::string_view room) const {
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : &it->second.members;
}

void LocalAdapter::join(const std::string& room, const ConnectionPtr& connection, MemberData member,
                        std::int64_t has_upto) {
    std::unique_lock lock(mutex_);
    // From here on r->first, the key stored in the map, stands for the room: by_connection_ keeps
    // views, and one of the `room` argument would dangle after the call. Rehashing does not move
    // the key.
    const auto r = rooms_.try_emplace(room).first;
    Members& members = r->second.members;
    if (const auto it = members.find(member.user_id); it != members.end()) {
        // Again: its id (which the views below point into) stays as it is.
        it->data.display_name = std::move(member.display_name);
        it->data.public_key = std::move(member.public_key);
        it->has_upto = has_upto;
        if (it->connection != connection) {
            // The member has come back on another connection. Dropping the old one's entry keeps
            // its later leave_all from removing the member. This must happen before `connection`
            // is replaced, as the old connection is reached through it.
            forget_locked(*it->connection, r->first, it->data.user_id);
            by_connection_[connection.get()].emplace_back(r->first, it->data.user_id);
            it->connection = connection;
            // The member is still counted on the room's loop, so the new connection is only moved
            // and not counted again.
            if (it->gathered) gather_on(*connection, r->second.loop);
        }
        return;
    }
    // `member` is moved from here, so the id is read from the set's node below, which keeps its
    // address until it is erased.
    const auto it = members.insert(Member{std::move(member), connection, has_upto}).first;
    auto& rooms_of = by_connection_[connection.get()];
    rooms_of.emplace_back(r->first, it->data.user_id);
    // A connection in several rooms stays where it is.
    if (rooms_of.size() == 1 && members.size() <= kGatheredRoomMembers) {
        RoomLoop& loop = r->second.loop;
        // Chosen once and kept while the room exists; when no loop is given, the next join that
        // qualifies asks again.
        if (!loop.loop) loop = loop_for_room(*connection);
        if (loop.loop) {
            count_gathered(loop, 1);
            it->gathered = true;
            gather_on(*connection, loop);
        }
    }
}

void LocalAdapter::mark(const std::string& room, std::string_view user_id, std::int64_t has_upto) {
    // Exclusive although no member comes or goes, because deliveries read has_upto under the
    // shared lock. The set is ordered by user id alone, so changing it in place is allowed.
    std::unique_lock lock(mutex_);
    if (const Members* members = find_locked(room))
        if (const auto it = members->find(user_id); it != members->end()) it->has_upto = has_upto;
}

void LocalAdapter::forget_locked(const Connection& connection, std::string_view room, std::string_view user_id) {
    const auto c = by_connection_.find(&connection);
    if (c == by_connection_.end()) return;
    auto& rooms = c->second;
    rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                               [&](const auto& entry) { return entry.first == room && entry.second == user_id; }),
                rooms.end());
    // Without this the map would keep a pointer to a connection in no room, whose address a new
    // connection could later reuse.
    if (rooms.empty()) by_connection_.erase(c);
}

bool LocalAdapter::leave_here(const std::string& room, std::string_view user_id) {
    std::unique_lock lock(mutex_);
    const auto r = rooms_.find(room);
    if (r == rooms_.end()) return false;
    const auto m = r->second.members.find(user_id);
    if (m == r->second.members.end()) return false;
    // Before the erase: the entry's user id is a view into the member, and forget_locked compares
    // through it.
    forget_locked(*m->connection, room, user_id);
    if (m->gathered) count_gathered(r->second.loop, -1);
    r->second.members.erase(m);
    if (r->second.members.empty()) rooms_.erase(r);
    return true;
}

void LocalAdapter::leave_all(const Connection& connection) {
    std::unique_lock lock(mutex_);
    const auto c = by_connection_.find(&connection);
    if (c == by_connection_.end()) return;
    for (const auto& [room, user_id] : c->second) {
        const auto r = rooms_.find(room);
        if (r == rooms_.end()) continue;
        // Erased last: the views name what is erased.
        if (const auto m = r->second.members.find(user_id); m != r->second.members.end()) {
            if (m->gathered) count_gathered(r->second.loop, -1);
            r->second.members.erase(m);
        }
        if (r->second.members.empty()) rooms_.erase(r);
    }
    // The views in this list now point at erased members and perhaps erased rooms, so it is
    // dropped whole and none is compared, unlike in forget_locked.
    by_connection_.erase(c);
}

std::vector<MemberData> LocalAdapter::local_members(const std::string& room) const {
    std::shared_lock lock(mutex_);
    // Copies, since a reference into the set could dangle once the lock is released.
    std::vector<MemberData> out;
    if (const Members* members = find_locked(room)) {
        out.reserve(members->size());
        for (const Member& member : *members) out.push_back(member.data);
    }
    return out;
}

std::vector<std::pair<std::string, MemberData>> LocalAdapter::all_members() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::string, MemberData>> out;
    for (const auto& [room, entry] : rooms_)
        for (const Member& member : entry.members) out.emplace_back(room, member.data);
    return out;
}

std::size_t LocalAdapter::room_count() const {
    std::shared_lock lock(mutex_);
    return rooms_.size();
}

void LocalAdapter::deliver_here(const std::string& room, const EncodedEventPtr& encoded, std::string_view except,
                                std::int64_t message_id) {
    // Emitted under the lock, which keeps the connections alive meanwhile:
    // emit never blocks, and a slow reader it ends is torn down later, on
    // its own loop.
    std::shared_lock lock(mutex_);
    const Members* members = find_locked(room);
    if (!members) return;
    Targets to;
    for (const Member& member : *members) {
        // An id of 0 marks an event outside the stored order and bypasses the has_upto test. With
        // has_upto 7, message 7 is skipped and 8 is sent. Sending does not raise has_upto; only
        // join and mark set it.
        if ((message_id != 0 && message_id <= member.has_upto) || member.data.user_id == except) continue;
        to.push_back(member.connection.get());
    }
    if (to.empty()) return;
    emit_to_all({to.data(), to.size()}, encoded);
    // Counts members the event was queued for, not receipts. Relaxed order is enough for a total
    // that guards no other data.
    delivered_.fetch_add(to.size(), std::memory_order_relaxed);
}

bool LocalAdapter::deliver_to_member_here(const std::string& room, std::string_view user_id,
                                          const EncodedEventPtr& encoded) {
    std::shared_lock lock(mutex_);
    const Members* members = find_locked(room);
    if (!members) return false;
    const auto it = members->find(user_id);
    if (it == members->end()) return false;
    it->connection->emit(encoded);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

EncodedEventPtr LocalAdapter::broadcast(const std::string& room, const RoomEvent& event) {
    // Returned even when no member here got the event.
    auto encoded = encode_event_json(event.name, event.payload);
    deliver_here(room, encoded, event.except, event.message_id);
    return encoded;
}

EncodedEventPtr LocalAdapter::leave(const std::string& room, std::string_view user_id, const RoomEvent& notice) {
    // The member is removed first, so the notice passes it by without being named in `except`.
    // Null means it was not in the room and nobody was told.
    if (!leave_here(room, user_id)) return nullptr;
    return broadcast(room, notice);
}

bool LocalAdapter::send_to_member(const std::string& room, std::string_view user_id, const RoomEvent& event) {
    {
        // Spares the encoding when the member is absent. The lock is released before
        // deliver_to_member_here takes it again, as one thread must not lock a shared_mutex twice.
        // The member may leave in between, so the second lookup decides the answer.
        std::shared_lock lock(mutex_);
        const Members* members = find_locked(room);
        if (!members || !members->contains(user_id)) return false;
    }
    return deliver_to_member_here(room, user_id, encode_event_json(event.name, event.payload));
}

}  // namespace kelvarin::sio
