// The relay's room logic against fake connections: who gets which event, and
// what never reaches anyone.
#include "relay.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "codec/base64.hpp"
#include "fake_sio.hpp"
#include "forwarding_store.hpp"
#include "memory_store.hpp"
#include "test_keys.hpp"

namespace kelvarin::relay {
namespace {

using codec::base64_encode;
using testing::FakeConnection;
using testing::Received;
using testing::rsa_public_key;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Peer {
    std::shared_ptr<FakeConnection> connection;
    std::string user_id;
    // The test key picked by connect(). The relay first sees it when the peer joins a room.
    std::string public_key;
};

// The same n gives the same payload, so a test can call this again to compare contents instead of
// keeping what it sent.
Json message_payload(int n) {
    return Json{{"encrypted_content", base64_encode("ciphertext and tag #" + std::to_string(n))},
                {"iv", base64_encode("twelve bytes")}};
}

// Keeps order and repeats, so comparing the result with a list checks which events came, how many
// and in what order at once.
std::vector<std::string> names(const std::vector<Received>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

class RelayTest : public ::testing::Test {
protected:
    RelayOptions options() {
        RelayOptions o;
        o.scrypt = ScryptParams{10, 8, 1};
        // Both clocks read the fixture's fields on each call. Time stands still until a test moves
        // a field, and a relay made later by restart() goes on from the same time.
        o.steady_now = [this] { return steady; };
        o.unix_now = [this] { return unix_time; };
        return o;
    }
    // The store is kept while the connections and live rooms are lost, so whatever the new relay
    // knows of a room has to come from the store.
    void restart(RelayOptions o) { relay = fresh_relay(*store, std::move(o)); }
    // A relay on rooms of its own, as a restarted process has.
    std::unique_ptr<Relay> fresh_relay(Store& on, RelayOptions o) {
        // The old relay refers to the adapter in rooms, so it has to be gone before that adapter
        // is replaced.
        relay.reset();
        rooms = std::make_unique<sio::LocalAdapter>();
        return std::make_unique<Relay>(on, *rooms, std::move(o));
    }

    Peer connect(const std::string& address = "192.0.2.1", int key = 0) {
        auto connection = std::make_shared<FakeConnection>("sid" + std::to_string(++connections), address);
        relay->on_connect(connection);
        const auto events = connection->take();
        // A new connection must hear exactly one event, its own id. Taking it here leaves the
        // queue empty, which join() relies on.
        EXPECT_EQ(names(events), std::vector<std::string>{"user_connected"});
        return Peer{connection, events.at(0).payload.value("user_id", ""), rsa_public_key(key)};
    }

    void emit(const Peer& peer, std::string_view event, Json payload) {
        // The payload becomes the one argument of the event. An empty array passed in therefore
        // arrives as an argument that is an empty array, not as an event without arguments.
        relay->on_event(peer.connection, event, Json::array({std::move(payload)}));
    }

    // A join whose answer is left for the test to take (or to wait for).
    void ask_to_join(const Peer& peer, const std::string& room, const std::string& password = "") {
        emit(peer, "join_room", Json{{"room_id", room}, {"public_key", peer.public_key}, {"password", password}});
    }

    // The one room_joined answer to a join; other events of the joiner are kept.
    Json join(const Peer& peer, const std::string& room, const std::string& password = "") {
        ask_to_join(peer, room, password);
        // Needs an empty queue beforehand: only() takes all that is waiting and fails on anything
        // beside the one answer.
        return only(peer, "room_joined");
    }

    // Two members of `room`, the first one's news of the second taken.
    std::pair<Peer, Peer> two_members(const std::string& room) {
        // Both share an address but have different keys. On return both queues are empty: b's was
        // emptied by its join, and a's is taken below.
        Peer a = connect(), b = connect("192.0.2.1", 1);
        join(a, room);
        join(b, room);
        a.connection->take();
        return {std::move(a), std::move(b)};
    }

    // Asserts that `peer` got exactly one `event` since the last take, and
    // nothing else; returns its payload.
    Json only(const Peer& peer, const std::string& event) {
        const auto events = peer.connection->take();
        EXPECT_EQ(names(events), std::vector<std::string>{event});
        // With no event at all the check above has already failed. Returning null avoids reading
        // the front of an empty list.
        return events.empty() ? Json() : events.front().payload;
    }

    // Taking the queue makes this a check of what came since the last take, so it can be repeated
    // between steps.
    void expect_nothing(const Peer& peer) { EXPECT_EQ(names(peer.connection->take()), std::vector<std::string>{}); }

    // The relay refers to the store and the adapter, so both are declared before it: they are made
    // first and destroyed last.
    std::unique_ptr<MemoryStore> store = std::make_unique<MemoryStore>();
    // The two clocks are independent: moving steady leaves unix_time as it was, and the other way
    // round. Rate limits follow the first, message timestamps and the idle purge the second.
    Clock::time_point steady = Clock::time_point{} + 1000s;
    std::int64_t unix_time = 1'700'000'000;
    std::unique_ptr<sio::LocalAdapter> rooms = std::make_unique<sio::LocalAdapter>();
    std::unique_ptr<Relay> relay = std::make_unique<Relay>(*store, *rooms, options());
    int connections = 0;
};

TEST_F(RelayTest, GivesEachConnectionAFreshUnguessableId) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const Peer p = connect();
        EXPECT_TRUE(std::regex_match(p.user_id, std::regex("[0-9a-f]{32}"))) << p.user_id;
        // The set drops repeats, so a size of 50 at the end means that no two connections shared
        // an id.
        ids.insert(p.user_id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST_F(RelayTest, FirstMemberCreatesTheRoom) {
    const Peer a = connect();
    const Json joined = join(a, "room-1");
    EXPECT_EQ(joined.value("room_id", ""), "room-1");
    EXPECT_EQ(joined.value("user_id", ""), a.user_id);
    EXPECT_FALSE(joined.value("display_name", "").empty());
    EXPECT_LE(joined.value("display_name", "").size(), 24u);
    // A joiner is part of its own answer: the only key and the only user listed are its own.
    EXPECT_EQ(joined["user_keys"], (Json{{a.user_id, a.public_key}}));
    EXPECT_EQ(joined["users"].size(), 1u);
    EXPECT_EQ(joined["message_count"], 0);
    EXPECT_EQ(joined["messages"], Json::array());
    EXPECT_EQ(joined["is_first_user"], true);
    EXPECT_FALSE(joined.contains("error"));
}

// Each join here goes through only(), so the test also shows that a joiner is not told of its own
// arrival.
TEST_F(RelayTest, LaterMembersAreAnnouncedToTheOthers) {
    const Peer a = connect(), b = connect("192.0.2.1", 1), c = connect("192.0.2.2", 2);
    join(a, "room");
    const Json b_joined = join(b, "room");
    EXPECT_EQ(b_joined["is_first_user"], false);
    EXPECT_EQ(b_joined["user_keys"], (Json{{a.user_id, a.public_key}, {b.user_id, b.public_key}}));
    EXPECT_EQ(b_joined["users"].size(), 2u);
    const Json announced = only(a, "user_joined");
    EXPECT_EQ(announced["user_id"], b.user_id);
    EXPECT_EQ(announced["public_key"], b.public_key);
    // The name the others see must be the one the joiner was given in its own answer.
    EXPECT_EQ(announced["display_name"], b_joined["display_name"]);

    join(c, "room");
    EXPECT_EQ(only(a, "user_joined")["user_id"], c.user_id);
    EXPECT_EQ(only(b, "user_joined")["user_id"], c.user_id);
}

TEST_F(RelayTest, RoomsStoredBeforeARestartAreNotCreatedAgain) {
    const Peer a = connect();
    join(a, "kept", "pw");
    // The last member leaves before the restart, so neither a live room nor a connection can
    // explain what the new relay knows.
    relay->on_disconnect(a.connection, "transport close");
    restart(options());
    const Peer b = connect();
    // The new relay has no live room called "kept", so the answer has to rest on the stored
    // record, and the password has to match the hash kept there.
    EXPECT_EQ(join(b, "kept", "pw")["is_first_user"], false);
}

TEST_F(RelayTest, RefusesInvalidJoinsWithoutTouchingTheRoom) {
    const Peer a = connect(), b = connect("192.0.2.9", 1);
    join(a, "room");
    // Apart from the last, each case comes from b with a good key or a good room id, so that the
    // named field is the reason for the refusal. The last one is a bare string where an object is
    // expected.
    const std::pair<const char*, Json> cases[] = {
        {"bad room id", Json{{"room_id", "no spaces"}, {"public_key", b.public_key}, {"password", ""}}},
        {"room id too long", Json{{"room_id", std::string(33, 'r')}, {"public_key", b.public_key}}},
        {"not a key", Json{{"room_id", "room"}, {"public_key", base64_encode("hello")}, {"password", ""}}},
        {"password not text", Json{{"room_id", "room"}, {"public_key", b.public_key}, {"password", 7}}},
        {"password too long",
         Json{{"room_id", "room"}, {"public_key", b.public_key}, {"password", std::string(129, 'p')}}},
        {"not an object", Json("room")},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        emit(b, "join_room", payload);
        const Json answer = only(b, "room_joined");
        EXPECT_FALSE(answer.value("error", "").empty());
        // A refusal carries an error and no room id, so it cannot be taken for a successful join.
        EXPECT_FALSE(answer.contains("room_id"));
    }
    // Checked after all the cases: had one of them let b in for a moment, a would have a
    // user_joined or user_left waiting.
    expect_nothing(a);
    // b is in no room: its message is refused, and a hears nothing.
    emit(b, "send_message", message_payload(1));
    EXPECT_FALSE(only(b, "error").value("error", "").empty());
    expect_nothing(a);
}

TEST_F(RelayTest, PasswordRoomsAdmitOnlyTheirPassword) {
    const Peer a = connect("192.0.2.1"), b = connect("192.0.2.2", 1), c = connect("192.0.2.3", 2);
    // The trailing space is part of the password. The wrong ones below differ by a missing space,
    // a capital letter and a second space, so trimming or folding case anywhere would let one of
    // them in.
    join(a, "secret", "hunter2 ");
    const auto record = store->find_room("secret");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->password_hash.find("hunter2"), std::string::npos) << "only a hash is stored";

    // Three wrong tries stay below the five that the rate-limit test shows are still answered, and
    // c joins from another address, so the limit plays no part here.
    for (const std::string wrong : {"hunter2", "Hunter2 ", "hunter2  "}) {
        const Json refused = join(b, "secret", wrong);
        EXPECT_EQ(refused.value("error", ""), "Wrong password for this room") << wrong;
    }
    // An empty password gets an answer of its own, which tells a client to ask for one instead of
    // reporting a wrong guess.
    EXPECT_EQ(join(b, "secret", "").value("error", ""), "This room needs a password");
    expect_nothing(a);
    EXPECT_EQ(join(c, "secret", "hunter2 ")["is_first_user"], false);
    EXPECT_EQ(only(a, "user_joined")["user_id"], c.user_id);

    // A room made without a password takes whatever password is given.
    join(a, "open");
    EXPECT_FALSE(join(b, "open", "anything").contains("error"));
}

TEST_F(RelayTest, RateLimitsWrongPasswordsPerAddress) {
    const Peer owner = connect("192.0.2.1");
    join(owner, "vault", "right");
    const Peer guesser = connect("198.51.100.7", 1);
    // Re-joins without a password (as after a reconnect) are no guesses.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(join(guesser, "vault", "").value("error", ""), "This room needs a password");
    // All five wrong guesses still get the plain answer. The next try is refused even with the
    // right password, so the block has to be looked at before the password is.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(join(guesser, "vault", "wrong" + std::to_string(i)).value("error", ""),
                  "Wrong password for this room");
    // Blocked now, even with the right password...
    EXPECT_NE(join(guesser, "vault", "right").value("error", "").find("Too many"), std::string::npos);
    // ...and from another connection at the same address.
    const Peer same_address = connect("198.51.100.7", 2);
    // This connection has made no guess itself: the count belongs to the address, not to the
    // connection.
    EXPECT_NE(join(same_address, "vault", "right").value("error", "").find("Too many"), std::string::npos);
    // Other addresses are not held up.
    const Peer other = connect("203.0.113.5", 2);
    EXPECT_FALSE(join(other, "vault", "right").contains("error"));
    owner.connection->take();
    // The block ends with the window.
    steady += 61s;
    // The clock stood still during the guesses, so all five were made at the same moment and 61
    // seconds put every one of them outside the window.
    EXPECT_FALSE(join(guesser, "vault", "right").contains("error"));
}

TEST_F(RelayTest, JoiningAnotherRoomLeavesThePreviousOne) {
    const auto [a, b] = two_members("first");
    const Json joined = join(b, "second");
    // Being first is judged per room: b has been in a room before, but nobody has been in
    // "second".
    EXPECT_EQ(joined["is_first_user"], true);
    EXPECT_EQ(only(a, "user_left")["user_id"], b.user_id);
    // b no longer hears the first room, and a's messages reach only a.
    emit(a, "send_message", message_payload(1));
    // A sender gets its own message back like any other member, here as the room's first.
    EXPECT_EQ(only(a, "new_message")["message_count"], 1);
    expect_nothing(b);
}

TEST_F(RelayTest, RejoiningTheCurrentRoomAnswersWithItsState) {
    const auto [a, b] = two_members("room");
    const Json again = join(b, "room");
    EXPECT_EQ(again["is_first_user"], false);
    // Two users, not three: the second join must not add b again. That a hears nothing shows b was
    // not taken out and put back either.
    EXPECT_EQ(again["users"].size(), 2u);
    expect_nothing(a);
}

TEST_F(RelayTest, KeyRequestsGoToTheOtherMembersOnly) {
    const Peer a = connect(), b = connect("192.0.2.1", 1), c = connect("192.0.2.2", 2), outsider = connect();
    join(a, "room");
    join(b, "room");
    join(c, "room");
    join(outsider, "elsewhere");
    // Clears the announcements of the later joins, so that the checks below see the key request
    // alone.
    for (const Peer* p : {&a, &b, &c}) p->connection->take();

    emit(c, "request_session_key", Json{{"room_id", "room"}, {"public_key", c.public_key}});
    for (const Peer* p : {&a, &b}) {
        const Json relayed = only(*p, "request_session_key");
        // Comparing the whole object pins the fields passed on: the requester's id, which the
        // client did not send, and its key. The room id is left out.
        EXPECT_EQ(relayed, (Json{{"requester_user_id", c.user_id}, {"public_key", c.public_key}}));
    }
    expect_nothing(c);
    expect_nothing(outsider);

    // Asking a room one is not in goes nowhere.
    emit(outsider, "request_session_key", Json{{"room_id", "room"}, {"public_key", outsider.public_key}});
    // The outsider is checked as well: it gets no error, so the request is dropped in silence.
    for (const Peer* p : {&a, &b, &c, &outsider}) expect_nothing(*p);
}

TEST_F(RelayTest, SharedKeysReachOnlyTheirTargetInTheSendersRoom) {
    const Peer a = connect(), b = connect("192.0.2.1", 1), c = connect("192.0.2.2", 2), other = connect();
    join(a, "room");
    join(b, "room");
    join(c, "room");
    join(other, "elsewhere");
    for (const Peer* p : {&a, &b, &c}) p->connection->take();
    // Has to be valid base64, since a key that is not gets an error instead of being passed on or
    // dropped.
    const std::string wrapped = base64_encode(std::string(256, '\x42'));

    emit(a, "share_session_key", Json{{"room_id", "room"}, {"target_user_id", b.user_id}, {"encrypted_key", wrapped}});
    EXPECT_EQ(only(b, "session_key_received")["encrypted_key"], wrapped);
    for (const Peer* p : {&a, &c, &other}) expect_nothing(*p);

    struct Case {
        const char* name;
        const Peer* sender;
        std::string room;
        std::string target;
    };
    // To be delivered, a key needs a sender that is in the room it names and a different target in
    // that same room. Each case breaks one of these conditions with a payload that is otherwise
    // well formed.
    const Case dropped[] = {
        {"target in another room", &a, "room", other.user_id},
        {"sender names a room it is not in", &other, "room", b.user_id},
        {"sender names the target's room from its own", &a, "elsewhere", other.user_id},
        {"unknown target", &a, "room", "0123456789abcdef0123456789abcdef"},
        {"to itself", &a, "room", a.user_id},
    };
    for (const auto& d : dropped) {
        SCOPED_TRACE(d.name);
        emit(*d.sender, "share_session_key",
             Json{{"room_id", d.room}, {"target_user_id", d.target}, {"encrypted_key", wrapped}});
        // The sender is among those checked: unlike malformed events, these are dropped without an
        // error.
        for (const Peer* p : {&a, &b, &c, &other}) expect_nothing(*p);
    }
}

TEST_F(RelayTest, MessagesGoToEveryMemberWithIncreasingIds) {
    const Peer a = connect(), b = connect("192.0.2.1", 1), outsider = connect();
    const std::string a_name = join(a, "room").value("display_name", "");
    join(b, "room");
    join(outsider, "other");
    a.connection->take();

    const Json payload = message_payload(1);
    // Moved after the joins, so the timestamp checked below can only come from the time of
    // sending.
    unix_time = 1'700'000'123;
    emit(a, "send_message", payload);
    const Json to_a = only(a, "new_message");
    const Json to_b = only(b, "new_message");
    // Both members get the same payload in full, so the sender can read the id and time of its
    // message from its own copy.
    EXPECT_EQ(to_a, to_b);
    EXPECT_EQ(to_a["sender_id"], a.user_id);
    EXPECT_EQ(to_a["display_name"], a_name);
    EXPECT_EQ(to_a["encrypted_content"], payload["encrypted_content"]);
    EXPECT_EQ(to_a["iv"], payload["iv"]);
    EXPECT_EQ(to_a["timestamp"], 1'700'000'123);
    EXPECT_EQ(to_a["message_count"], 1);
    expect_nothing(outsider);

    emit(b, "send_message", message_payload(2));
    const Json second = only(a, "new_message");
    EXPECT_EQ(second["message_count"], 2);
    // Asks for increasing ids, not for consecutive ones.
    EXPECT_GT(second["id"].get<std::int64_t>(), to_a["id"].get<std::int64_t>());
    EXPECT_EQ(only(b, "new_message"), second);
}

TEST_F(RelayTest, CommitsAMessageBeforeAnyoneHearsOfIt) {
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join(a, "room");
    join(b, "room");
    bool checked = false;
    // The hook runs while the relay is handing the event to b, so it sees the store as it is at
    // that moment. A relay that sent first and stored afterwards would show an empty history here.
    b.connection->on_emit = [&](const Received& r) {
        if (r.name != "new_message") return;
        const auto history = store->history("room", 256);
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back().id, r.payload["id"].get<std::int64_t>());
        checked = true;
    };
    emit(a, "send_message", message_payload(1));
    // The checks sit in a callback, and a failed ASSERT there only leaves the callback. Without
    // this flag the test would also pass if b were never sent the message.
    EXPECT_TRUE(checked);
}

TEST_F(RelayTest, NewMembersGetTheNewestHistoryOldestFirst) {
    const Peer a = connect();
    join(a, "room");
    // Each send is followed by a one-second step of the clock, which refills the sender's event
    // allowance. Without it, 260 sends at one instant could run into the rate limit.
    for (int i = 1; i <= 260; ++i) emit(a, "send_message", message_payload(i)), steady += 1s;
    // The last event is the answer to message 260, yet it counts 256: the number is that of the
    // messages kept, not of those ever sent.
    EXPECT_EQ(a.connection->take().back().payload["message_count"], 256);

    const Peer b = connect("192.0.2.1", 1);
    const Json joined = join(b, "room");
    EXPECT_EQ(joined["message_count"], 256);
    const Json& messages = joined["messages"];
    ASSERT_EQ(messages.size(), 256u);
    // Of 260 messages the newest 256 are kept, so the first four are gone and the history runs
    // from 5 to 260.
    EXPECT_EQ(messages.front()["encrypted_content"], message_payload(5)["encrypted_content"]);
    EXPECT_EQ(messages.back()["encrypted_content"], message_payload(260)["encrypted_content"]);
    for (const auto& m : messages) {
        for (const char* field : {"sender_id", "display_name", "encrypted_content", "iv", "timestamp", "id"})
            EXPECT_TRUE(m.contains(field)) << field;
    }
    // Starts at 1 to compare each message with the one before it. Strictly smaller also rules out
    // repeats.
    for (std::size_t i = 1; i < messages.size(); ++i)
        ASSERT_LT(messages[i - 1]["id"].get<std::int64_t>(), messages[i]["id"].get<std::int64_t>());
}

TEST_F(RelayTest, InvalidEventsAreAnsweredOnlyToTheirSender) {
    const auto [a, b] = two_members("room");
    // Each case is wrong in one place. For instance, "AAAA" is valid base64 but gives three bytes,
    // where message_payload's iv has twelve. The key share names a real target in the right room,
    // so only its key is at fault.
    const std::pair<std::string, Json> cases[] = {
        {"send_message", Json{{"encrypted_content", "not base64!"}, {"iv", base64_encode("twelve bytes")}}},
        {"send_message", Json{{"encrypted_content", base64_encode(std::string(40, 'x'))}, {"iv", "AAAA"}}},
        {"send_message", Json::array()},
        {"request_session_key", Json{{"room_id", "room"}, {"public_key", 5}}},
        {"share_session_key", Json{{"room_id", "room"}, {"target_user_id", a.user_id}, {"encrypted_key", "?"}}},
        {"no_such_event", Json{{"anything", 1}}},
    };
    for (const auto& [event, payload] : cases) {
        SCOPED_TRACE(event + " " + payload.dump());
        emit(b, event, payload);
        EXPECT_FALSE(only(b, "error").value("error", "").empty());
        expect_nothing(a);
    }
    // Both members still work.
    emit(b, "send_message", message_payload(1));
    // A count of 1 shows that none of the refused messages was stored.
    EXPECT_EQ(only(a, "new_message")["message_count"], 1);
    EXPECT_EQ(only(b, "new_message")["message_count"], 1);
}

TEST_F(RelayTest, IgnoresTheClientsKeepAlive) {
    const Peer a = connect();
    // Calls the relay directly because emit() would add an argument. An unknown event gets an
    // error, so the silence shows that this name is recognised.
    relay->on_event(a.connection, "ping", Json::array());
    expect_nothing(a);
}

TEST_F(RelayTest, DisconnectsAreAnnouncedAndEmptyRoomsClosed) {
    const auto [a, b] = two_members("room");
    // Two members make one live room: rooms are counted, not members.
    EXPECT_EQ(relay->live_room_count(), 1u);
    relay->on_disconnect(b.connection, "transport close");
    EXPECT_EQ(only(a, "user_left")["user_id"], b.user_id);
    relay->on_disconnect(a.connection, "transport close");
    EXPECT_EQ(relay->live_room_count(), 0u);
    EXPECT_EQ(relay->connection_count(), 0u);
    // Events that race a disconnect are ignored.
    emit(a, "send_message", message_payload(1));
    // The test still holds the fake connection after the disconnect, so it would see any late
    // event or error sent to it.
    expect_nothing(a);
}

TEST_F(RelayTest, LimitsTheEventRatePerConnection) {
    auto o = options();
    o.event_rate = 2;
    o.event_burst = 3;
    restart(o);
    const auto [a, b] = two_members("room");  // a's join takes one of its tokens
    // The clock stands still, so no token comes back between these sends. Of the burst of 3 the
    // join took one, which leaves two for messages 1 and 2; 3 and 4 find none.
    emit(a, "send_message", message_payload(1));
    emit(a, "send_message", message_payload(2));
    emit(a, "send_message", message_payload(3));
    emit(a, "send_message", message_payload(4));
    // Two got through; the third is refused with one notice, the fourth quietly.
    EXPECT_EQ(names(a.connection->take()), (std::vector<std::string>{"new_message", "new_message", "error"}));
    // b gets the two messages and no notice: the refusal concerns a alone.
    EXPECT_EQ(b.connection->take().size(), 2u);
    steady += 1s;
    emit(a, "send_message", message_payload(5));
    // The second that passed brought tokens back. The count is 3, not 5, as the two refused
    // messages were never stored.
    EXPECT_EQ(only(b, "new_message")["message_count"], 3);
}

// Passes everything on to the inner store except for the two faults, which a test can switch on
// and off while a relay is using it.
class FailingStore final : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    bool fail_appends = false;
    bool fault_on_history = false;  // a fault that is not a store error
    std::optional<AppendOutcome> append_message(std::string_view id, std::shared_ptr<const NewMessage> m,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override {
        // Returning an outcome means the append is answered on the spot, so done is not called.
        // The forwarded call may do either.
        if (fail_appends) return StoreError("disk full");
        return ForwardingStore::append_message(id, std::move(m), keep, std::move(executor), std::move(done));
    }
    std::vector<StoredMessage> history(std::string_view id, std::size_t limit) override {
        // Thrown from inside the read, so the relay is already in the middle of a join when it
        // happens.
        if (fault_on_history) throw std::logic_error("unexpected");
        return ForwardingStore::history(id, limit);
    }
};

TEST_F(RelayTest, AMessageThatCannotBeStoredIsNotSent) {
    FailingStore failing(*store);
    relay = fresh_relay(failing, options());
    const auto [a, b] = two_members("room");
    failing.fail_appends = true;
    emit(a, "send_message", message_payload(1));
    EXPECT_NE(only(a, "error").value("error", "").find("not sent"), std::string::npos);
    expect_nothing(b);
    failing.fail_appends = false;
    emit(a, "send_message", message_payload(2));
    // The first message left no trace in the count, so the second is number 1.
    EXPECT_EQ(only(b, "new_message")["message_count"], 1);
}

// A store that commits each append at once (in the inner store, in call
// order) but answers only when the test releases it, in any order: the
// relay's side of a store that completes later on another thread.
class HeldStore final : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    bool fail_appends = false;
    std::optional<AppendOutcome> append_message(std::string_view id, std::shared_ptr<const NewMessage> m,
                                                std::size_t keep, boost::asio::any_io_executor,
                                                AppendCompletion done) override {
        // The outcome is settled here, at the call: clearing fail_appends later does not save an
        // append already held. A successful one can be read from the history at once, although the
        // relay has not been told.
        AppendOutcome outcome = fail_appends ? AppendOutcome(StoreError("disk full"))
                                             : AppendOutcome(inner().append_and_wait(id, *m, keep));
        held_.push_back(Held{std::move(done), std::move(outcome)});
        // An empty result tells the relay that the answer will come later, through done.
        return std::nullopt;
    }

    std::size_t held() const { return held_.size(); }
    // Answers the `n`th append (from 0, in call order).
    void release(std::size_t n) {
        auto& h = held_.at(n);
        ASSERT_TRUE(h.done) << "released twice";
        // The callback is moved out before it is called. An empty done marks the entry as
        // answered, and the call may make the relay append again, which grows held_ and may move
        // its entries.
        std::exchange(h.done, nullptr)(std::move(h.outcome));
    }
    void release_all() {
        // The size is read on each pass, so appends that the releases themselves set off are
        // answered too. Entries already answered stay in the list, which keeps their numbers
        // valid, and are skipped.
        for (std::size_t n = 0; n < held_.size(); ++n)
            if (held_[n].done) release(n);
    }

private:
    struct Held {
        AppendCompletion done;
        AppendOutcome outcome;
    };
    std::vector<Held> held_;
};

class HeldStoreTest : public RelayTest {
protected:
    // Replaces the relay that the base fixture made on the plain store. The held store is a member
    // of this class, so it exists only once the base is built.
    void SetUp() override { relay = fresh_relay(held, options()); }
    HeldStore held{*store};
};

TEST_F(HeldStoreTest, MessagesOfARoomGoOutInTheOrderTheyWereSent) {
    const auto [a, b] = two_members("room");
    emit(a, "send_message", message_payload(1));
    // The switch is on for b's first message only, so append 1 fails while 0 and 2 succeed.
    held.fail_appends = true;
    emit(b, "send_message", message_payload(2));
    held.fail_appends = false;
    emit(b, "send_message", message_payload(3));
    ASSERT_EQ(held.held(), 3u);

    held.release(2);
    held.release(1);
    // Answers for 2 and 1 are in, but 0 is still open. Nothing may go out yet, not even the error
    // that b is due.
    expect_nothing(a);
    expect_nothing(b);
    held.release(0);
    // The failed one holds up nobody and reaches only its sender.
    for (const Peer* p : {&a, &b}) {
        const auto got = p->connection->take();
        // b's error stands between the two messages, in the place its failed message would have
        // had.
        const auto expected = p == &b ? std::vector<std::string>{"new_message", "error", "new_message"}
                                      : std::vector<std::string>{"new_message", "new_message"};
        ASSERT_EQ(names(got), expected);
        EXPECT_EQ(got.front().payload["encrypted_content"], message_payload(1)["encrypted_content"]);
        EXPECT_EQ(got.back().payload["encrypted_content"], message_payload(3)["encrypted_content"]);
        EXPECT_LT(got.front().payload["id"].get<std::int64_t>(), got.back().payload["id"].get<std::int64_t>());
    }
}

// One sender's events are handled one after another: message, key request, second message, join.
// Each waits until the one before is finished, so a client's own order holds even when the store
// is slow.
TEST_F(HeldStoreTest, ASendersLaterEventsWaitForItsMessage) {
    const auto [a, b] = two_members("room");
    emit(a, "send_message", message_payload(1));
    emit(a, "request_session_key", Json{{"room_id", "room"}, {"public_key", a.public_key}});
    emit(a, "send_message", message_payload(2));
    ask_to_join(a, "elsewhere");
    // Message 1 is with the store. The second has not been handed over at all, so only one append
    // is held.
    ASSERT_EQ(held.held(), 1u) << "the second message waits behind the key request";
    expect_nothing(a);
    expect_nothing(b);

    // This one answer sets off a chain: message 1 goes out, the key request is passed to b, and
    // message 2 reaches the store as append 1.
    held.release(0);
    EXPECT_EQ(names(b.connection->take()), (std::vector<std::string>{"new_message", "request_session_key"}));
    ASSERT_EQ(held.held(), 2u);
    held.release(1);
    // The events of a were not taken in between, so both messages show up here. Its own key
    // request does not, and the join is answered last.
    EXPECT_EQ(names(a.connection->take()), (std::vector<std::string>{"new_message", "new_message", "room_joined"}));
    EXPECT_EQ(names(b.connection->take()), (std::vector<std::string>{"new_message", "user_left"}));
}

// Append 0 is a's message and append 1 is b's. When b's is stored first, it still waits for a's,
// and so must b's key request behind it. If the request waited for the store alone, a would get it
// ahead of both messages.
TEST_F(HeldStoreTest, ASendersEventsWaitUntilItsMessageIsPassedOnNotJustStored) {
    const auto [a, b] = two_members("room");
    emit(a, "send_message", message_payload(1));
    emit(b, "send_message", message_payload(2));
    emit(b, "request_session_key", Json{{"room_id", "room"}, {"public_key", b.public_key}});
    held.release(1);  // b's is stored, but must wait for a's to go out first
    expect_nothing(a);
    held.release(0);
    EXPECT_EQ(names(a.connection->take()),
              (std::vector<std::string>{"new_message", "new_message", "request_session_key"}));
}

TEST_F(HeldStoreTest, AJoinerGetsAMessageBeingPassedOnExactlyOnce) {
    // The room's only member leaves while its message is in the store's
    // hands; the room stays live until it is passed on.
    const Peer a = connect(), b = connect("192.0.2.1", 1), c = connect("192.0.2.2", 2);
    join(a, "room");
    emit(a, "send_message", message_payload(1));
    relay->on_disconnect(a.connection, "transport close");
    // Committed already, so in b's history; passed on after b joined.
    EXPECT_EQ(join(b, "room")["message_count"], 1);
    // Message 1 is passed on only now, with b as a member. It was in b's history, so it must not
    // come a second time.
    held.release(0);
    expect_nothing(b);

    emit(b, "send_message", message_payload(2));
    EXPECT_EQ(join(c, "room")["message_count"], 2);
    // Drops the news of c's arrival, so that only messages are left to compare.
    b.connection->take();
    emit(c, "send_message", message_payload(3));
    // Append 0 was answered above, which leaves messages 2 and 3 to go out. c joined between them:
    // its history ended at 2, so it is due only 3, while b is due both.
    held.release_all();
    const auto to_b = b.connection->take();
    ASSERT_EQ(names(to_b), (std::vector<std::string>{"new_message", "new_message"}));
    EXPECT_EQ(to_b[0].payload["id"], 2);
    EXPECT_EQ(to_b[1].payload["id"], 3);
    EXPECT_EQ(only(c, "new_message")["id"], 3) << "c's history held the second already";
}

TEST_F(HeldStoreTest, AClosedRoomIsForgottenOnceItsLastMessageIsPassedOn) {
    const Peer a = connect();
    join(a, "room");
    emit(a, "send_message", message_payload(1));
    ask_to_join(a, "elsewhere");
    relay->on_disconnect(a.connection, "transport close");
    // Nobody is left in the room, but it stays live because its message has still to be passed on.
    EXPECT_EQ(relay->live_room_count(), 1u);
    held.release(0);
    EXPECT_EQ(relay->live_room_count(), 0u);
    EXPECT_FALSE(store->find_room("elsewhere")) << "a disconnected client's waiting join is dropped";
    // The sender is gone, yet its message was committed and remains in the history for later
    // members.
    EXPECT_EQ(store->history("room", 256).size(), 1u);
}

// The history read fails while b moves from "previous" to "room". The join must be answered once,
// with an error, and membership in either room must stay as it was.
TEST_F(RelayTest, StoreFaultsDuringAJoinStillAnswerItOnce) {
    FailingStore failing(*store);
    relay = fresh_relay(failing, options());
    const Peer a = connect(), b = connect("192.0.2.1", 1), c = connect("192.0.2.2", 2);
    join(a, "room");
    join(c, "previous");
    join(b, "previous");
    // Takes the news that b joined, so that a user_left caused by the failed join would stand out
    // below.
    c.connection->take();
    failing.fault_on_history = true;
    // The check inside join() for exactly one event is what shows that the fault brings neither a
    // second answer nor none.
    EXPECT_FALSE(join(b, "room").value("error", "").empty());
    failing.fault_on_history = false;
    expect_nothing(a);
    // b is still in its previous room.
    expect_nothing(c);
    emit(c, "send_message", message_payload(1));
    EXPECT_EQ(only(b, "new_message")["sender_id"], c.user_id);
    c.connection->take();
    // The failed join left nothing behind: b joins cleanly afterwards.
    const Json joined = join(b, "room");
    // a and b, each once: a leftover entry from the failed attempt would show in this number.
    EXPECT_EQ(joined["users"].size(), 2u);
    EXPECT_EQ(only(a, "user_joined")["user_id"], b.user_id);
    // The old room hears of the move only now that the join has succeeded.
    EXPECT_EQ(only(c, "user_left")["user_id"], b.user_id);
}

TEST_F(RelayTest, PurgesOnlyRoomsIdleWithoutMembers) {
    auto o = options();
    // One hour, tried from both sides below: 3599 seconds after the last use nothing is purged,
    // and at 3601 the empty room goes.
    o.idle_purge = 3600s;
    restart(o);
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join(a, "left-alone", "pw");
    emit(a, "send_message", message_payload(1));
    join(b, "occupied");
    relay->on_disconnect(a.connection, "transport close");

    unix_time += 3599;
    EXPECT_EQ(relay->purge_idle_rooms(), 0u);
    unix_time += 2;
    EXPECT_EQ(relay->purge_idle_rooms(), 1u);
    EXPECT_FALSE(store->find_room("left-alone"));
    // This room is just as old and has no messages, so its member is what keeps it.
    EXPECT_TRUE(store->find_room("occupied")) << "a room with a member stays";

    // The ID is free again: the next joiner creates a new, empty room.
    const Peer c = connect();
    const Json joined = join(c, "left-alone", "new password");
    // The old password was "pw", so joining with another one also shows that the old hash went
    // with the room.
    EXPECT_EQ(joined["is_first_user"], true);
    EXPECT_EQ(joined["message_count"], 0);
}

TEST_F(RelayTest, ReportsMetrics) {
    const Peer a = connect();
    join(a, "room");
    emit(a, "send_message", message_payload(1));
    // Lacks the fields of a message, so it counts as refused for the reason "invalid" and not as
    // relayed.
    emit(a, "send_message", Json{{"bad", true}});
    const std::string text = relay->metrics_text();
    // The newline in each pattern ends the number, so a value such as 12 would not match a 1.
    EXPECT_NE(text.find("kelvarin_relay_connections 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvarin_relay_rooms 1\n"), std::string::npos) << text;
    // The two are the join and the good message.
    EXPECT_NE(text.find("kelvarin_relay_events_relayed_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvarin_relay_events_refused_total{reason=\"invalid\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE kelvarin_relay_events_refused_total counter"), std::string::npos) << text;
}

TEST_F(RelayTest, KeepsOrderAndMembershipUnderConcurrentClients) {
    auto o = options();
    // The clock does not move in this test, so an allowance once used up would never refill. With
    // 0, all 100 sends of each client have to get through.
    o.event_rate = 0;
    restart(o);
    constexpr int kSenders = 4, kMessages = 100;
    std::vector<Peer> senders;
    for (int i = 0; i < kSenders; ++i) {
        // There are four senders but i % 3 gives only the keys 0 to 2, so the last shares a key
        // with the first. The connections, not the keys, set members apart.
        senders.push_back(connect("192.0.2." + std::to_string(i), i % 3));
        join(senders.back(), "busy");
    }
    for (const auto& s : senders) s.connection->take();

    std::vector<std::thread> threads;
    threads.reserve(kSenders);
    for (int t = 0; t < kSenders; ++t)
        threads.emplace_back([&, t] {
            // The loop number t is captured by value, as it changes while the threads run.
            // Payloads differ across threads: thread 2 sends 2000 to 2099.
            for (int i = 0; i < kMessages; ++i)
                emit(senders[static_cast<std::size_t>(t)], "send_message", message_payload(t * 1000 + i));
        });
    // Meanwhile others come and go through the same room and another one.
    threads.emplace_back([&] {
        // Odd rounds join "busy" and so change its members while messages pass through; even
        // rounds open and close "quiet".
        for (int i = 0; i < 50; ++i) {
            auto c = std::make_shared<FakeConnection>("churn" + std::to_string(i), "198.51.100.1");
            relay->on_connect(c);
            relay->on_event(c, "join_room",
                            Json::array({{{"room_id", i % 2 ? "busy" : "quiet"}, {"public_key", rsa_public_key(1)}}}));
            relay->on_disconnect(c, "transport close");
        }
    });
    for (auto& t : threads) t.join();

    for (const auto& s : senders) {
        std::vector<std::int64_t> ids;
        for (const auto& e : s.connection->named("new_message")) ids.push_back(e.payload["id"].get<std::int64_t>());
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSenders * kMessages));
        // The store starts empty, so 400 messages must arrive numbered 1 to 400 in that order. One
        // check covers loss, repeats and reordering, for each sender separately.
        for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
    }
    // Only "busy" is left, with its four senders. "quiet" closed when its last visitor left.
    EXPECT_EQ(relay->live_room_count(), 1u);
}

// A store that waits on the network: the waiting part of a join runs only
// when the test lets it (run_held), on the test's thread, with hooks around
// its history read.
class SlowJoinStore final : public ForwardingStore {
public:
    using ForwardingStore::ForwardingStore;
    // The hooks are called without a test for being set, and calling an empty std::function
    // throws, so they start as functions that do nothing.
    std::function<void()> before_history = [] {};
    std::function<void()> after_history = [] {};
    // What the first hook sends is stored before the read and so is part of the result; what the
    // second sends is not. If the first throws, neither the read nor the second hook happens.
    std::vector<StoredMessage> history(std::string_view id, std::size_t limit) override {
        before_history();
        auto out = ForwardingStore::history(id, limit);
        after_history();
        return out;
    }
    // Makes the relay hand the waiting part of a join to run_off_loop instead of doing it within
    // the event.
    bool answers_at_once() const override { return false; }
    void run_off_loop(std::function<void()> work) override { held_.push_back(std::move(work)); }

    void run_held() {
        // The list is emptied before anything runs. Work that queues more work, or calls
        // run_held() again, then meets a fresh list and neither disturbs this loop nor runs an
        // entry twice.
        auto work = std::exchange(held_, {});
        for (auto& w : work) w();
    }

private:
    std::vector<std::function<void()>> held_;
};

class SlowJoinTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        relay = fresh_relay(slow, options());
    }
    Json join_now(const Peer& peer, const std::string& room) {
        ask_to_join(peer, room);
        // Runs all the joins that are waiting, not just this peer's.
        slow.run_held();
        return only(peer, "room_joined");
    }
    SlowJoinStore slow{*store};
};

TEST_F(SlowJoinTest, MessagesAroundTheHistoryReadReachTheJoinerOnceAndInOrder) {
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join_now(a, "room");
    ask_to_join(b, "room");
    // Behind its join, which the store has not answered yet.
    emit(b, "send_message", message_payload(9));
    expect_nothing(b);
    expect_nothing(a);

    // One message the history holds (sent before it is read), one it does
    // not (sent just after): the joiner gets each exactly once.
    slow.before_history = [&] { emit(a, "send_message", message_payload(1)); };
    slow.after_history = [&] { emit(a, "send_message", message_payload(2)); };
    // b is not a member yet during the read, so message 2 would be lost to it if the relay did not
    // keep what the room gets meanwhile and pass it on after the answer.
    slow.run_held();

    const auto got = b.connection->take();
    ASSERT_EQ(names(got), (std::vector<std::string>{"room_joined", "new_message", "new_message"}));
    const Json& history = got[0].payload["messages"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["encrypted_content"], message_payload(1)["encrypted_content"]);
    EXPECT_EQ(got[1].payload["encrypted_content"], message_payload(2)["encrypted_content"]);
    // The next id after the history's last: nothing was lost between the read and the first live
    // message.
    EXPECT_EQ(got[1].payload["id"], history[0]["id"].get<std::int64_t>() + 1);
    // Its own message, held back during the join, went to the room it joined.
    EXPECT_EQ(got[2].payload["sender_id"], b.user_id);
    // a hears of b after both of its own messages and before b's, so no message comes from a
    // sender it has not been told of.
    EXPECT_EQ(names(a.connection->take()),
              (std::vector<std::string>{"new_message", "new_message", "user_joined", "new_message"}));
}

// Here b is already a member, so message 1 could reach it twice: live, and in the history it asked
// for again. The relay has to hold b's messages during the read and drop those that the history
// covers.
TEST_F(SlowJoinTest, JoiningOnesRoomAgainBringsEachMessageOnce) {
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join_now(a, "room");
    join_now(b, "room");
    a.connection->take();
    ask_to_join(b, "room");
    // One message the history read again holds, one it does not.
    slow.before_history = [&] { emit(a, "send_message", message_payload(1)); };
    slow.after_history = [&] { emit(a, "send_message", message_payload(2)); };
    slow.run_held();

    const auto got = b.connection->take();
    ASSERT_EQ(names(got), (std::vector<std::string>{"room_joined", "new_message"}));
    const Json& history = got[0].payload["messages"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["encrypted_content"], message_payload(1)["encrypted_content"]);
    EXPECT_EQ(got[1].payload["encrypted_content"], message_payload(2)["encrypted_content"]);
    // Joining again does not add b a second time.
    EXPECT_EQ(got[0].payload["users"].size(), 2u);
    // Still a member as before: later messages reach it as they come.
    emit(a, "send_message", message_payload(3));
    EXPECT_EQ(only(b, "new_message")["encrypted_content"], message_payload(3)["encrypted_content"]);
}

// With the read failed there is no history to bring message 1 to b, so the held message has to be
// sent after all. It comes before the refusal, and b stays a member.
TEST_F(SlowJoinTest, AFailedJoinOfOnesRoomAgainLetsTheHeldMessagesThrough) {
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join_now(a, "room");
    join_now(b, "room");
    ask_to_join(b, "room");
    slow.before_history = [&] {
        emit(a, "send_message", message_payload(1));
        // Thrown after the message is stored and before the read, so the join fails with a message
        // already held for b.
        throw StoreError("disk gone");
    };
    slow.run_held();
    const auto got = b.connection->take();
    ASSERT_EQ(names(got), (std::vector<std::string>{"new_message", "room_joined"}));
    EXPECT_TRUE(got[1].payload.contains("error"));
    slow.before_history = [] {};
    emit(a, "send_message", message_payload(2));
    EXPECT_EQ(only(b, "new_message")["encrypted_content"], message_payload(2)["encrypted_content"]);
}

TEST_F(SlowJoinTest, AMemberAdmittedDuringAJoinIsListedOrAnnouncedNotBoth) {
    // d joins (and is announced) while c's join reads the history: c's
    // answer lists d, and the announcement held for c is not passed on.
    const Peer a = connect(), c = connect("192.0.2.1", 1), d = connect("192.0.2.2", 2);
    join_now(a, "room");
    a.connection->take();
    ask_to_join(c, "room");
    bool once = true;
    slow.before_history = [&] {
        // Both c's read and the read of d's join inside it call this hook. The flag lets only the
        // first through; otherwise d would ask to join again from within its own join.
        if (!std::exchange(once, false)) return;
        ask_to_join(d, "room");
        // Runs the whole of d's join inside c's history read. The outer run_held() has already
        // emptied the list, so d's work is the only entry.
        slow.run_held();
    };
    slow.run_held();

    Json to_c = only(c, "room_joined");
    std::set<std::string> listed;
    for (const auto& u : to_c["users"]) listed.insert(u.value("user_id", ""));
    // Compared as a set, so the order in which users are listed is left open.
    EXPECT_EQ(listed, (std::set<std::string>{a.user_id, c.user_id, d.user_id}));
    const auto to_d = d.connection->take();
    ASSERT_EQ(names(to_d), (std::vector<std::string>{"room_joined", "user_joined"}));
    // d was admitted while c still waited, so its answer lists a and itself. It learns of c from
    // the announcement that follows.
    EXPECT_EQ(to_d[0].payload["users"].size(), 2u);
    EXPECT_EQ(to_d[1].payload.value("user_id", ""), c.user_id);
    const auto to_a = a.connection->take();
    ASSERT_EQ(names(to_a), (std::vector<std::string>{"user_joined", "user_joined"}));
    // Announced in the order of admission: d first, although c asked first.
    EXPECT_EQ(to_a[0].payload.value("user_id", ""), d.user_id);
    EXPECT_EQ(to_a[1].payload.value("user_id", ""), c.user_id);
}

TEST_F(SlowJoinTest, AJoinerThatLeavesBeforeTheAnswerLeavesNothingBehind) {
    const Peer a = connect(), b = connect("192.0.2.1", 1);
    join_now(a, "room");
    ask_to_join(b, "room");
    // Two joins are open when b leaves: one with the store, the other waiting behind it.
    ask_to_join(b, "elsewhere");
    relay->on_disconnect(b.connection, "transport close");
    slow.run_held();
    expect_nothing(b);
    expect_nothing(a);
    // Only a's room is live: the second join must not open "elsewhere" for a client that is gone.
    EXPECT_EQ(relay->live_room_count(), 1u);
    const Peer c = connect("192.0.2.2", 2);
    // The two are a and c. Had the late answer still admitted b, there would be three.
    EXPECT_EQ(join_now(c, "room")["users"].size(), 2u);
}

}  // namespace
}  // namespace kelvarin::relay
