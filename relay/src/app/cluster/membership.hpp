#pragma once
// The members other nodes of a cluster have in each room, as their link
// frames tell: who (user id, display name, public key) and on which node. A
// user is in at most one room; its node alone may move or remove it.
// Thread-safe; callers that must order table changes with deliveries hold
// their own room lock around both.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame.hpp"

namespace kelvarin::relay::cluster {

struct RemoteMember {
    NodeId node = 0;
    std::string display_name;
    std::string public_key;
};

enum class AddOutcome {
    added,     // new to the room: its members should be told
    updated,   // already there from this node; name and key refreshed
    conflict,  // the user id belongs to another node: ignored
};

struct AddResult {
    AddOutcome outcome;
    // The room the user was in before, when the node moved it without saying.
    std::optional<std::string> moved_from;
};

class MembershipTable {
public:
    AddResult add(NodeId node, const std::string& room_id, const std::string& user_id, std::string display_name,
                  std::string public_key);
    // True when the user was in the room from that node and now is not.
    bool remove(NodeId node, const std::string& room_id, const std::string& user_id);

    // Every (room, user) a node has, e.g. to remove them when its link ends.
    std::vector<std::pair<std::string, std::string>> of_node(NodeId node) const;
    std::optional<std::string> room_of(NodeId node, const std::string& user_id) const;

    // By user id, in id order.
    std::map<std::string, RemoteMember> members(const std::string& room_id) const;
    std::optional<NodeId> node_of(const std::string& room_id, const std::string& user_id) const;
    // Nodes with at least one member in the room, ascending.
    std::vector<NodeId> nodes_of(const std::string& room_id) const;
    bool has_room(const std::string& room_id) const;
    std::size_t size() const;

private:
    bool remove_locked(NodeId node, const std::string& room_id, const std::string& user_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::map<std::string, RemoteMember>> rooms_;
    std::unordered_map<NodeId, std::unordered_map<std::string, std::string>> room_by_user_;  // per node
    std::size_t size_ = 0;
};

}  // namespace kelvarin::relay::cluster
