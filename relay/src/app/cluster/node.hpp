#pragma once
// One node of a relay cluster: the authenticated TCP links to the other
// nodes (one per pair, dialled by the node with the lower id and redialled
// while it is away), and the frames between them and the local relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peers.hpp"

namespace kelvarin::relay {
class Relay;
}

namespace kelvarin::relay::cluster {

struct NodeAddress {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
};

struct PeerNode {
    NodeId id = 0;
    NodeAddress address;
};

struct NodeOptions {
    NodeId id = 0;
    std::optional<NodeAddress> listen;  // where lower-numbered nodes reach this one
    std::vector<PeerNode> peers;        // this node dials those with a higher id
    std::string secret;                 // never logged
    std::chrono::milliseconds heartbeat{1000};
    // A link silent this long (or not authenticated in this time) is closed.
    std::chrono::milliseconds link_timeout{5000};
    std::chrono::milliseconds redial_max{2000};
    // Frames waiting for a slow peer; beyond this the link is dropped. The
    // membership sent when a link comes up is about 0.5 KB per member, so
    // this leaves room for over 100,000 members on a node.
    std::size_t max_queued_bytes = 64u << 20;
    // The event loop for each new link, so links spread over threads; unset:
    // the loop the node was made on.
    std::function<boost::asio::io_context&()> link_loop;
};

class NodeCore;

class ClusterNode final : public Peers {
public:
    // Binds the node-link listener at once (throws std::system_error).
    // `relay` must outlive the io_context's run.
    ClusterNode(boost::asio::io_context& io, NodeOptions options, Relay& relay);
    ~ClusterNode() override;
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    // Starts accepting and dialling.
    void start();
    // Closes every link and stops dialling, so the io_context can run out.
    void stop();
    std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;
    std::size_t links_up() const;
    // Counters in the Prometheus text format.
    std::string metrics_text() const;

    void member_joined(const MemberJoined& member) override;
    void member_left(const MemberLeft& member) override;
    void room_event_to_all(const RoomEvent& event) override;
    void room_event(const std::vector<NodeId>& nodes, const RoomEvent& event) override;
    void direct_event(NodeId node, const DirectEvent& event) override;

private:
    std::shared_ptr<NodeCore> core_;
};

}  // namespace kelvarin::relay::cluster
