// Two relay nodes over one store, their link frames held back until the test
// lets them through: the orders in which a join elsewhere and a message can
// meet, and what a lost node leaves behind.
#include <gtest/gtest.h>

#include <deque>

#include "codec/base64.hpp"
#include "cluster/frame.hpp"
#include "fake_sio.hpp"
#include "memory_store.hpp"
#include "relay.hpp"
#include "test_keys.hpp"

namespace kelvarin::relay {
namespace {

using codec::base64_encode;
using testing::FakeConnection;
using Json = nlohmann::json;

// The link of one node: frames queue up, encoded and decoded with the real
// codec on the way, and reach the other node only on flush().
class HeldLink final : public cluster::Peers {
public:
    // The other relay is held as a reference to the fixture's pointer, not to the relay itself, so
    // a link must not outlive the fixture.
    HeldLink(cluster::NodeId self, Relay*& other) : self_(self), other_(other) {}

    void member_joined(const cluster::MemberJoined& m) override { queue(m); }
    void member_left(const cluster::MemberLeft& m) override { queue(m); }
    void room_event_to_all(const cluster::RoomEvent& e) override { queue(e); }
    // The list of target nodes is dropped: with two nodes, a frame can only be for the other one.
    void room_event(const std::vector<cluster::NodeId>&, const cluster::RoomEvent& e) override { queue(e); }
    void direct_event(cluster::NodeId, const cluster::DirectEvent& e) override { queue(e); }

    // Frames arrive in the order they were queued. Each is taken off the queue before it is handed
    // over, and the loop tests the queue afresh, so a frame queued on this link during delivery
    // still goes out in the same flush.
    void flush() {
        while (!wire_.empty()) {
            const std::string bytes = std::move(wire_.front());
            wire_.pop_front();
            // The decoder takes the frame's body, so the header that encode_frame put in front is
            // cut off here.
            auto decoded = cluster::decode_frame(std::string_view(bytes).substr(cluster::kHeaderBytes));
            ASSERT_TRUE(std::holds_alternative<cluster::Frame>(decoded));
            auto& frame = std::get<cluster::Frame>(decoded);
            // A frame holds one alternative, so at most one of these four branches runs.
            if (auto* f = std::get_if<cluster::MemberJoined>(&frame)) other_->remote_member_joined(self_, *f);
            if (auto* f = std::get_if<cluster::MemberLeft>(&frame)) other_->remote_member_left(self_, *f);
            if (auto* f = std::get_if<cluster::RoomEvent>(&frame)) other_->remote_room_event(*f);
            if (auto* f = std::get_if<cluster::DirectEvent>(&frame)) other_->remote_direct_event(*f);
        }
    }

private:
    // Encoding happens at once, so the bytes show the frame as it was when sent, however late it
    // is flushed.
    void queue(const cluster::Frame& frame) { wire_.push_back(cluster::encode_frame(frame)); }
    cluster::NodeId self_;
    Relay*& other_;
    std::deque<std::string> wire_;
};

struct Member {
    std::shared_ptr<FakeConnection> connection;
    std::string user_id;
};

class RelayClusterTest : public ::testing::Test {
protected:
    RelayClusterTest() {
        one->attach_peers(&from_one);
        two->attach_peers(&from_two);
    }

    static RelayOptions options() {
        RelayOptions o;
        o.scrypt = ScryptParams{10, 8, 1};
        return o;
    }

    Member connect(Relay& node) {
        // One counter serves both nodes, so the session ids differ across the cluster too.
        auto connection = std::make_shared<FakeConnection>("sid" + std::to_string(++connections), "192.0.2.1");
        node.on_connect(connection);
        return Member{connection, connection->take().at(0).payload.value("user_id", "")};
    }
    // Takes the member's whole queue and returns the first room_joined, so other events waiting
    // for that member are lost to later checks.
    Json join(Relay& node, const Member& m, const std::string& room) {
        node.on_event(m.connection, "join_room",
                      Json::array({Json{{"room_id", room}, {"public_key", testing::rsa_public_key()}, {"password", ""}}}));
        for (const auto& e : m.connection->take())
            if (e.name == "room_joined") return e.payload;
        ADD_FAILURE() << "no room_joined";
        return {};
    }
    void send(Relay& node, const Member& m, const std::string& text) {
        node.on_event(m.connection, "send_message",
                      Json::array({Json{{"encrypted_content", base64_encode("ciphertext: " + text)},
                                        {"iv", base64_encode("twelve bytes")}}}));
    }
    static std::vector<std::int64_t> message_ids(const Member& m) {
        std::vector<std::int64_t> ids;
        for (const auto& e : m.connection->named("new_message")) ids.push_back(e.payload.value("id", 0));
        return ids;
    }
    // One pass in a fixed order: a frame that node one sends in answer to node two's waits for the
    // next flush.
    void flush() {
        from_one.flush();
        from_two.flush();
    }

    // Both relays read and write this one store, so a message sent through one is in the history
    // the other reads, even with the link still held.
    MemoryStore store;
    std::unique_ptr<Relay> one_relay = std::make_unique<Relay>(store, options());
    std::unique_ptr<Relay> two_relay = std::make_unique<Relay>(store, options());
    // Members are initialised in the order they are declared, so these pointers must stand after
    // the relays and before the links that bind to them.
    Relay* one = one_relay.get();
    Relay* two = two_relay.get();
    HeldLink from_one{1, two};
    HeldLink from_two{2, one};
    int connections = 0;
};

// Message 1 reaches b in the history. Its copy then comes over the link, where node two must see
// that b already has it. Message 2 is not in that history and is delivered, so b's live ids are
// just {2}, while a gets 1 and 2.
TEST_F(RelayClusterTest, AMessageInTheJoinersHistoryIsNotSentAgain) {
    const Member a = connect(*one), b = connect(*two);
    join(*one, a, "room");
    send(*one, a, "stored before b joined");
    // b's node reads the history before the message's copy arrives.
    const Json joined = join(*two, b, "room");
    ASSERT_EQ(joined["messages"].size(), 1u);
    flush();
    EXPECT_EQ(message_ids(b), std::vector<std::int64_t>{});
    send(*one, a, "after");
    flush();
    EXPECT_EQ(message_ids(b), std::vector<std::int64_t>{2});
    EXPECT_EQ(message_ids(a), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(RelayClusterTest, AMessageReachesAJoinerItsNodeHasNotHeardOfYet) {
    const Member a = connect(*one), b = connect(*two);
    join(*one, a, "room");
    flush();
    // The first flush told node two of a, so b's answer lists both members, though node one does
    // not know of b yet.
    const Json joined = join(*two, b, "room");
    EXPECT_EQ(joined["users"].size(), 2u);
    // b's join is still on the wire when a writes.
    send(*one, a, "hello");
    // Node one's frames go first: the message is on node two before node one learns that b joined.
    flush();
    EXPECT_EQ(message_ids(b), std::vector<std::int64_t>{1});
    // a hears of b exactly once.
    EXPECT_EQ(a.connection->named("user_joined").size(), 1u);
}

TEST_F(RelayClusterTest, ALostNodeTakesItsMembersAlong) {
    const Member a = connect(*one), b = connect(*two), c = connect(*two);
    join(*one, a, "room");
    join(*two, b, "room");
    join(*two, c, "other");
    flush();
    a.connection->take();
    // Both b and c count, although c is in a room where node one has no member of its own.
    EXPECT_EQ(one->remote_member_count(), 2u);
    one->remote_node_gone(2);
    const auto events = a.connection->take();
    // Only b shared a room with a, so c's loss is not announced to a.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "user_left");
    EXPECT_EQ(events[0].payload["user_id"], b.user_id);
    EXPECT_EQ(one->remote_member_count(), 0u);
    const Member d = connect(*one);
    // The two users are a and d. Were b still remembered, there would be three.
    EXPECT_EQ(join(*one, d, "room")["users"].size(), 2u);
}

}  // namespace
}  // namespace kelvarin::relay
