// The table of other nodes' members: a table of steps and the state each
// leaves behind.
#include <gtest/gtest.h>

#include <sstream>

#include "cluster/membership.hpp"

namespace kelvarin::relay::cluster {
namespace {

// "room:user@node/key,..." in room and user order; rooms without members are absent.
std::string describe(const MembershipTable& table, std::initializer_list<const char*> rooms) {
    std::ostringstream out;
    for (const char* room : rooms) {
        if (!table.has_room(room)) continue;
        for (const auto& [user, member] : table.members(room))
            out << room << ':' << user << '@' << member.node << '/' << member.public_key << ' ';
    }
    return out.str();
}

TEST(ClusterMembership, StepsAndTheStateTheyLeave) {
    enum Op { add, remove };
    struct Step {
        Op op;
        NodeId node;
        const char* room;
        const char* user;
        const char* key;
        // add: the outcome; remove: true when it removed something.
        std::variant<AddOutcome, bool> expected;
        const char* moved_from;  // add only
        const char* state;
    };
    const Step steps[] = {
        {add, 1, "r1", "u1", "k1", AddOutcome::added, nullptr, "r1:u1@1/k1 "},
        {add, 2, "r1", "u2", "k2", AddOutcome::added, nullptr, "r1:u1@1/k1 r1:u2@2/k2 "},
        // The same frame again (a link's snapshot overlapping a change) only refreshes.
        {add, 1, "r1", "u1", "k1b", AddOutcome::updated, nullptr, "r1:u1@1/k1b r1:u2@2/k2 "},
        // Another node cannot take over a user id.
        {add, 2, "r1", "u1", "evil", AddOutcome::conflict, nullptr, "r1:u1@1/k1b r1:u2@2/k2 "},
        {remove, 2, "r1", "u1", "", false, nullptr, "r1:u1@1/k1b r1:u2@2/k2 "},
        // A move its node did not announce leaves the old room.
        {add, 1, "r2", "u1", "k1", AddOutcome::added, "r1", "r1:u2@2/k2 r2:u1@1/k1 "},
        {remove, 1, "r1", "u1", "", false, nullptr, "r1:u2@2/k2 r2:u1@1/k1 "},
        {remove, 1, "r3", "u9", "", false, nullptr, "r1:u2@2/k2 r2:u1@1/k1 "},
        {remove, 2, "r1", "u2", "", true, nullptr, "r2:u1@1/k1 "},
        {remove, 2, "r1", "u2", "", false, nullptr, "r2:u1@1/k1 "},
        // The same user id may come back, even from another node, once it is gone.
        {remove, 1, "r2", "u1", "", true, nullptr, ""},
        {add, 3, "r2", "u1", "k3", AddOutcome::added, nullptr, "r2:u1@3/k3 "},
    };
    MembershipTable table;
    int i = 0;
    for (const auto& s : steps) {
        ++i;
        if (s.op == add) {
            const auto result = table.add(s.node, s.room, s.user, "Name", s.key);
            EXPECT_EQ(result.outcome, std::get<AddOutcome>(s.expected)) << "step " << i;
            EXPECT_EQ(result.moved_from.value_or(""), s.moved_from ? s.moved_from : "") << "step " << i;
        } else {
            EXPECT_EQ(table.remove(s.node, s.room, s.user), std::get<bool>(s.expected)) << "step " << i;
        }
        EXPECT_EQ(describe(table, {"r1", "r2", "r3"}), s.state) << "step " << i;
    }
    EXPECT_EQ(table.size(), 1u);
}

TEST(ClusterMembership, ANodesMembersAndARoomsNodes) {
    MembershipTable table;
    table.add(1, "a", "u1", "One", "k");
    table.add(1, "b", "u2", "Two", "k");
    table.add(2, "a", "u3", "Three", "k");
    table.add(3, "a", "u4", "Four", "k");

    auto of_one = table.of_node(1);
    std::sort(of_one.begin(), of_one.end());
    EXPECT_EQ(of_one, (std::vector<std::pair<std::string, std::string>>{{"a", "u1"}, {"b", "u2"}}));
    EXPECT_TRUE(table.of_node(9).empty());
    EXPECT_EQ(table.nodes_of("a"), (std::vector<NodeId>{1, 2, 3}));
    EXPECT_EQ(table.nodes_of("b"), (std::vector<NodeId>{1}));
    EXPECT_TRUE(table.nodes_of("zzz").empty());
    EXPECT_EQ(table.node_of("a", "u3"), 2u);
    EXPECT_EQ(table.node_of("b", "u3"), std::nullopt);
    EXPECT_EQ(table.room_of(1, "u2"), "b");
    EXPECT_EQ(table.room_of(2, "u2"), std::nullopt);
    EXPECT_EQ(table.members("a").at("u4").display_name, "Four");

    // A node's link ends: removing what of_node lists empties it, and only it.
    for (const auto& [room, user] : table.of_node(1)) EXPECT_TRUE(table.remove(1, room, user));
    EXPECT_TRUE(table.of_node(1).empty());
    EXPECT_FALSE(table.has_room("b"));
    EXPECT_EQ(table.nodes_of("a"), (std::vector<NodeId>{2, 3}));
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace kelvarin::relay::cluster
