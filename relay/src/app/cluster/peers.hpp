#pragma once
// What the relay of one node tells the other nodes of its cluster. The relay
// calls these under the lock of the room concerned, so the frames of a room go
// out in the order the room saw its changes; no call blocks.
#include <vector>

#include "frame.hpp"

namespace kelvarin::relay::cluster {

class Peers {
public:
    virtual ~Peers() = default;
    // To every linked node.
    virtual void member_joined(const MemberJoined& member) = 0;
    virtual void member_left(const MemberLeft& member) = 0;
    virtual void room_event_to_all(const RoomEvent& event) = 0;
    // To the linked ones among `nodes`.
    virtual void room_event(const std::vector<NodeId>& nodes, const RoomEvent& event) = 0;
    virtual void direct_event(NodeId node, const DirectEvent& event) = 0;
};

}  // namespace kelvarin::relay::cluster
