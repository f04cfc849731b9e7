/*
 * Keeps the members of other nodes in two maps that mirror each other: rooms_ leads from room to
 * user to details, room_by_user_ from node to user to room. add and remove_locked change both maps
 * and size_ together under mutex_, and the lookups rely on that. Public methods take the mutex
 * themselves and return copies, so nothing points into the table once the lock is gone.
 */
#include "membership.hpp"

#include <set>

namespace kelvarin::relay::cluster {

AddResult MembershipTable::add(NodeId node, const std::string& room_id, const std::string& user_id,
                               std::string display_name, std::string public_key) {
    std::lock_guard lock(mutex_);
    AddResult result{AddOutcome::added, std::nullopt};
    if (const auto users = room_by_user_.find(node); users != room_by_user_.end()) {
        if (const auto it = users->second.find(user_id); it != users->second.end() && it->second != room_id) {
            // Copied, because remove_locked erases the entry that it points to and its parameters
            // are references.
            std::string old_room = it->second;
            remove_locked(node, old_room, user_id);
            result.moved_from = std::move(old_room);
        }
    }
    auto& members = rooms_[room_id];
    // try_emplace leaves an existing entry untouched, so its node can be compared before anything
    // is overwritten.
    const auto [it, inserted] = members.try_emplace(user_id, RemoteMember{node, {}, {}});
    // A move out of another room has already happened by now, so the old room is reported here as
    // well.
    if (!inserted && it->second.node != node) return AddResult{AddOutcome::conflict, result.moved_from};
    it->second.display_name = std::move(display_name);
    it->second.public_key = std::move(public_key);
    if (inserted) {
        room_by_user_[node][user_id] = room_id;
        ++size_;
    } else {
        result.outcome = AddOutcome::updated;
    }
    return result;
}

bool MembershipTable::remove(NodeId node, const std::string& room_id, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    return remove_locked(node, room_id, user_id);
}

// The caller holds mutex_. add needs this form, since locking a std::mutex twice in one thread is
// undefined.
bool MembershipTable::remove_locked(NodeId node, const std::string& room_id, const std::string& user_id) {
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) return false;
    const auto member = room->second.find(user_id);
    // An entry that belongs to another node is left alone.
    if (member == room->second.end() || member->second.node != node) return false;
    room->second.erase(member);
    // Empty rooms are dropped, which lets has_room answer by the key alone.
    if (room->second.empty()) rooms_.erase(room);
    // No test for end(): an entry in rooms_ has its counterpart here, as add writes both.
    const auto users = room_by_user_.find(node);
    users->second.erase(user_id);
    if (users->second.empty()) room_by_user_.erase(users);
    --size_;
    return true;
}

// Being a copy, the list can be walked while its entries are removed. Its order is unspecified.
std::vector<std::pair<std::string, std::string>> MembershipTable::of_node(NodeId node) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto it = room_by_user_.find(node); it != room_by_user_.end())
        for (const auto& [user_id, room_id] : it->second) out.emplace_back(room_id, user_id);
    return out;
}

std::optional<std::string> MembershipTable::room_of(NodeId node, const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    const auto users = room_by_user_.find(node);
    if (users == room_by_user_.end()) return std::nullopt;
    const auto it = users->second.find(user_id);
    if (it == users->second.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, RemoteMember> MembershipTable::members(const std::string& room_id) const {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(room_id);
    return it == rooms_.end() ? std::map<std::string, RemoteMember>{} : it->second;
}

std::optional<NodeId> MembershipTable::node_of(const std::string& room_id, const std::string& user_id) const {
    std::lock_guard lock(mutex_);
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end()) return std::nullopt;
    const auto it = room->second.find(user_id);
    if (it == room->second.end()) return std::nullopt;
    return it->second.node;
}

std::vector<NodeId> MembershipTable::nodes_of(const std::string& room_id) const {
    std::lock_guard lock(mutex_);
    // The set drops repeats and sorts: members on nodes 3, 1 and 3 give 1, 3.
    std::set<NodeId> nodes;
    if (const auto it = rooms_.find(room_id); it != rooms_.end())
        for (const auto& [user_id, member] : it->second) nodes.insert(member.node);
    return {nodes.begin(), nodes.end()};
}

bool MembershipTable::has_room(const std::string& room_id) const {
    std::lock_guard lock(mutex_);
    return rooms_.contains(room_id);
}

std::size_t MembershipTable::size() const {
    std::lock_guard lock(mutex_);
    // A running count, so that no walk over the rooms is needed.
    return size_;
}

}  // namespace kelvarin::relay::cluster
