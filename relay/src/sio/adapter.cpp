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

const LocalAdapter::Members* LocalAdapter::find_locked(const std::string& room) const {
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : &it->second;
}

void LocalAdapter::join(const std::string& room, const ConnectionPtr& connection, MemberData member,
                        std::int64_t has_upto) {
    std::unique_lock lock(mutex_);
    std::string user_id = member.user_id;
    Members& members = rooms_[room];
    const auto [it, inserted] = members.insert_or_assign(user_id, Member{connection, std::move(member), has_upto});
    if (!inserted) return;
    by_connection_[connection.get()].emplace_back(room, std::move(user_id));
}

bool LocalAdapter::leave_here(const std::string& room, std::string_view user_id) {
    std::unique_lock lock(mutex_);
    const auto r = rooms_.find(room);
    if (r == rooms_.end()) return false;
    const auto m = r->second.find(user_id);
    if (m == r->second.end()) return false;
    if (const auto c = by_connection_.find(m->second.connection.get()); c != by_connection_.end()) {
        std::erase_if(c->second, [&](const auto& entry) { return entry.first == room && entry.second == user_id; });
        if (c->second.empty()) by_connection_.erase(c);
    }
    r->second.erase(m);
    if (r->second.empty()) rooms_.erase(r);
    return true;
}

void LocalAdapter::leave_all(const Connection& connection) {
    std::unique_lock lock(mutex_);
    const auto c = by_connection_.find(&connection);
    if (c == by_connection_.end()) return;
    for (const auto& [room, user_id] : c->second) {
        const auto r = rooms_.find(room);
        if (r == rooms_.end()) continue;
        r->second.erase(user_id);
        if (r->second.empty()) rooms_.erase(r);
    }
    by_connection_.erase(c);
}

std::vector<MemberData> LocalAdapter::local_members(const std::string& room) const {
    std::shared_lock lock(mutex_);
    std::vector<MemberData> out;
    if (const Members* members = find_locked(room)) {
        out.reserve(members->size());
        for (const auto& [id, member] : *members) out.push_back(member.data);
    }
    return out;
}

std::vector<std::pair<std::string, MemberData>> LocalAdapter::all_members() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<std::string, MemberData>> out;
    for (const auto& [room, members] : rooms_)
        for (const auto& [id, member] : members) out.emplace_back(room, member.data);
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
    for (const auto& [id, member] : *members) {
        if (id == except || (message_id != 0 && message_id <= member.has_upto)) continue;
        to.push_back(member.connection.get());
    }
    if (to.empty()) return;
    emit_to_all({to.data(), to.size()}, encoded);
    delivered_.fetch_add(to.size(), std::memory_order_relaxed);
}

bool LocalAdapter::deliver_to_member_here(const std::string& room, std::string_view user_id,
                                          const EncodedEventPtr& encoded) {
    std::shared_lock lock(mutex_);
    const Members* members = find_locked(room);
    if (!members) return false;
    const auto it = members->find(user_id);
    if (it == members->end()) return false;
    it->second.connection->emit(encoded);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

EncodedEventPtr LocalAdapter::broadcast(const std::string& room, const RoomEvent& event) {
    auto encoded = encode_event_json(event.name, event.payload);
    deliver_here(room, encoded, event.except, event.message_id);
    return encoded;
}

EncodedEventPtr LocalAdapter::leave(const std::string& room, std::string_view user_id, const RoomEvent& notice) {
    if (!leave_here(room, user_id)) return nullptr;
    return broadcast(room, notice);
}

bool LocalAdapter::send_to_member(const std::string& room, std::string_view user_id, const RoomEvent& event) {
    {
        std::shared_lock lock(mutex_);
        const Members* members = find_locked(room);
        if (!members || !members->contains(user_id)) return false;
    }
    return deliver_to_member_here(room, user_id, encode_event_json(event.name, event.payload));
}

}  // namespace kelvarin::sio
