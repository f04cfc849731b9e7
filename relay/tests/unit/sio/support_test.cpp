// The small parts around the codecs: request targets, the token bucket and
// the in-memory rooms adapter.
#include <gtest/gtest.h>

#include <thread>

#include "sio/adapter.hpp"
#include "sio/encoded_event.hpp"
#include "sio/http_util.hpp"
#include "sio/token_bucket.hpp"

namespace kelvarin::sio {
namespace {

TEST(RequestTarget, SplitsPathAndDecodesParameters) {
    // Pairs are split before their values are decoded: "a%3Db" keeps its equals sign as part of
    // the value and gives "a=b". In "N%2Fx+y" the escape becomes a slash and the plus a space. A
    // key without an equals sign is kept with an empty value.
    auto t = parse_target("/socket.io/?EIO=4&transport=polling&t=N%2Fx+y&sid=a%3Db&EIO=3&flag&=v#frag");
    EXPECT_EQ(t.path, "/socket.io/");
    EXPECT_EQ(t.params.at("EIO"), "4") << "the first of repeated keys wins";
    EXPECT_EQ(t.params.at("transport"), "polling");
    EXPECT_EQ(t.params.at("t"), "N/x y");
    EXPECT_EQ(t.params.at("sid"), "a=b");
    EXPECT_EQ(t.params.at("flag"), "");
    EXPECT_EQ(parse_target("/healthz").path, "/healthz");
    EXPECT_TRUE(parse_target("/healthz").params.empty());
}

TEST(EngineError, BodiesCarryCodeAndMessage) {
    // The bodies are compared as exact text, so key order and the absence of spaces are fixed here
    // as well as the code and message.
    EXPECT_EQ(engine_error_body(0), R"({"code":0,"message":"Transport unknown"})");
    EXPECT_EQ(engine_error_body(5), R"({"code":5,"message":"Unsupported protocol version"})");
}

TEST(TokenBucket, AllowsBurstThenRefillsAtTheRate) {
    using namespace std::chrono_literals;
    // Every call is handed its time, so the test moves the clock by adding to t0 and never sleeps.
    const auto t0 = TokenBucket::Clock::time_point{};
    // Two tokens a second, at most three saved. The bucket starts full, so three takes at t0 pass
    // and the fourth fails.
    TokenBucket bucket(2.0, 3.0, t0);
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_FALSE(bucket.try_take(t0));
    // A refused take must cost nothing and keep the fraction: 0.4 s at 2 per second gives 0.8, and
    // the next 0.1 s brings it to the 1.0 that the following line spends.
    EXPECT_FALSE(bucket.try_take(t0 + 400ms));  // 0.8 tokens
    EXPECT_TRUE(bucket.try_take(t0 + 500ms));   // 1.0
    EXPECT_FALSE(bucket.try_take(t0 + 500ms));
    // A long pause saves up no more than the burst.
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    // The 59.5 s since the last take would be worth 119 tokens. The cap leaves three, and the
    // takes above used them.
    EXPECT_FALSE(bucket.try_take(t0 + 60s));
}

// Stands in for a client connection and keeps the event pointers it is given, not copies of their
// text, so a test can check that receivers share one encoded object.
class RecordingConnection final : public Connection {
public:
    explicit RecordingConnection(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    const std::string& remote_address() const override { return address_; }
    void emit(EncodedEventPtr event) override {
        // The concurrent test emits to one connection from several threads. The count takes the
        // same lock; `received` itself is read directly only in tests where nothing else is
        // emitting.
        std::lock_guard lock(mutex_);
        received.push_back(std::move(event));
    }
    void disconnect() override {}
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return received.size();
    }
    std::vector<EncodedEventPtr> received;

private:
    std::string id_, address_ = "127.0.0.1";
    std::mutex mutex_;
};

// Who of a room's members gets what the adapter sends.
std::vector<std::string> receivers(const std::vector<std::shared_ptr<RecordingConnection>>& all) {
    // The result follows the order of `all`, not the order of delivery, so an expected list must
    // name its connections in that order too.
    std::vector<std::string> out;
    for (const auto& c : all)
        if (c->count() > 0) out.push_back(c->id());
    return out;
}

// The display name is derived from the id, so a test can tell whether the right member's data came
// back.
MemberData member(const std::string& id, const std::string& key = "k") { return {id, "name " + id, key}; }

// The last two fields of each event are the member to leave out and the message's number. Number 0
// turns the stored-message check off, so b and c still get such an event. Otherwise a member is
// skipped when its own number is equal or higher: 7 reaches b (5) but not c (9), and 5 reaches
// neither.
TEST(LocalAdapter, BroadcastReachesTheRoomButTheExceptedAndThoseWithTheMessage) {
    struct Case {
        const char* what;
        RoomEvent event;
        std::vector<std::string> reached;
    };
    // a has no stored message yet, b has them up to 5, c up to 9; d is in another room.
    const std::vector<Case> cases = {
        {"everyone", {"e", "{}", {}, 0}, {"a", "b", "c"}},
        {"but the excepted", {"e", "{}", "b", 0}, {"a", "c"}},
        {"a message one has", {"new_message", "{}", {}, 7}, {"a", "b"}},
        {"a message two have, the newest of one", {"new_message", "{}", {}, 5}, {"a"}},
        {"a newer message, excepting", {"new_message", "{}", "a", 10}, {"b", "c"}},
    };
    for (const auto& c : cases) {
        // Adapter and connections are built anew for each row, since both the received events and
        // the delivered count add up over an adapter's life.
        LocalAdapter adapter;
        std::vector<std::shared_ptr<RecordingConnection>> all;
        for (const char* id : {"a", "b", "c", "d"}) all.push_back(std::make_shared<RecordingConnection>(id));
        adapter.join("r1", all[0], member("a"));
        adapter.join("r1", all[1], member("b"), 5);
        adapter.join("r1", all[2], member("c"), 9);
        adapter.join("r2", all[3], member("d"));
        const auto encoded = adapter.broadcast("r1", c.event);
        ASSERT_TRUE(encoded) << c.what << ": a node on its own delivers at once";
        EXPECT_EQ(receivers(all), c.reached) << c.what;
        for (const auto& r : all)
            for (const auto& got : r->received) EXPECT_EQ(got.get(), encoded.get()) << c.what << ": encoded once";
        // The count is of connections reached, not of broadcasts: the first row's single broadcast
        // adds three.
        EXPECT_EQ(adapter.delivered(), c.reached.size()) << c.what;
    }
}

TEST(LocalAdapter, KeepsOneMembershipPerMemberAndForgetsWhatLeaves) {
    LocalAdapter adapter;
    // Connection ids (a, b) differ from member ids (ua, ub), so using one where the other belongs
    // makes the checks below fail.
    auto a = std::make_shared<RecordingConnection>("a");
    auto b = std::make_shared<RecordingConnection>("b");
    adapter.join("r1", a, member("ua", "old"));
    adapter.join("r1", a, member("ua", "new"));  // again: its data replaced, still one member
    adapter.join("r1", b, member("ub"));
    adapter.join("r2", a, member("ua"));
    const auto r1 = adapter.local_members("r1");
    ASSERT_EQ(r1.size(), 2u);
    EXPECT_EQ(r1[0].user_id, "ua");
    EXPECT_EQ(r1[0].public_key, "new");
    EXPECT_EQ(r1[0].display_name, "name ua");
    EXPECT_EQ(adapter.room_count(), 2u);

    // One member, wherever it is, by its member id.
    EXPECT_TRUE(adapter.send_to_member("r1", "ub", {"share", R"({"k":1})"}));
    EXPECT_FALSE(adapter.send_to_member("r1", "nobody", {"share", "{}"}));
    EXPECT_FALSE(adapter.send_to_member("r2", "ub", {"share", "{}"})) << "a member of another room";
    // Of the three sends only the first found its member. The two that returned false must not
    // have reached anybody.
    EXPECT_EQ(b->count(), 1u);
    EXPECT_EQ(a->count(), 0u);

    // Leaving tells the others; a second leave tells nobody.
    EXPECT_NE(adapter.leave("r1", "ub", {"user_left", R"({"user_id":"ub"})", "ub"}), nullptr);
    // The event names ub as the one to leave out: a hears of it, and b stays at the one event it
    // had from the direct send.
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(b->count(), 1u);
    EXPECT_EQ(adapter.leave("r1", "ub", {"user_left", "{}", "ub"}), nullptr);
    EXPECT_EQ(a->count(), 1u);

    // The server's leave_all at a connection's end takes it out of every room.
    adapter.leave_all(*a);
    // A room goes with its last member. b had already left r1, so removing a empties both r1 and
    // r2.
    EXPECT_EQ(adapter.room_count(), 0u);
    EXPECT_TRUE(adapter.local_members("r1").empty());
    EXPECT_FALSE(adapter.deliver_to_member_here("r2", "ua", encode_event("e", Json::array())));
    // After the reset the weak pointer can expire only if the adapter dropped its own reference.
    std::weak_ptr<RecordingConnection> weak = a;
    a.reset();
    EXPECT_TRUE(weak.expired()) << "nothing of a finished connection is kept";
}

TEST(LocalAdapter, HasNothingToDoForOtherNodes) {
    // What only an adapter spanning nodes does: a node on its own answers
    // that there is no other node, so the application announces joiners itself.
    LocalAdapter adapter;
    // No value means that no other node was asked, which differs from a value reporting some
    // result.
    EXPECT_FALSE(adapter.enlist("r", member("u"), {"user_joined", "{}", "u"}).has_value());
    EXPECT_NO_THROW(adapter.hold_room("r"));
    EXPECT_EQ(adapter.shared_failures(), nullptr);
}

TEST(EmitToAll, HandsOtherConnectionsTheEventThroughEmit) {
    // Not the server's own connections (a test double, a future remote
    // adapter's): each gets the shared event once; an empty slot is skipped.
    RecordingConnection a("a"), b("b");
    Connection* const to[] = {&a, nullptr, &b};
    const auto event = encode_event("e", Json::array());
    emit_to_all(to, event);
    ASSERT_EQ(a.count(), 1u);
    ASSERT_EQ(b.count(), 1u);
    EXPECT_EQ(a.received[0].get(), event.get());
    EXPECT_EQ(b.received[0].get(), event.get());
}

TEST(LocalAdapter, IsSafeUnderConcurrentJoinsLeavesAndBroadcasts) {
    LocalAdapter adapter;
    auto listener = std::make_shared<RecordingConnection>("listener");
    adapter.join("room", listener, member("listener"));
    auto event = encode_event("e", Json::array());
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running. The adapter and event are shared by reference and outlive the
        // threads, which are joined below.
        threads.emplace_back([&, t] {
            auto self = std::make_shared<RecordingConnection>("c" + std::to_string(t));
            for (int i = 0; i < 2000; ++i) {
                adapter.join("room", self, member(self->id()));
                // Each thread leaves itself out and uses number 0, so neither rule ever skips the
                // listener. What the other threads' connections receive depends on timing and is
                // not checked.
                adapter.deliver_here("room", event, self->id(), 0);
                adapter.leave_all(*self);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The listener is a member throughout, so the total is exact: 4 threads times 2000 rounds is
    // 8000 events, none lost or doubled.
    EXPECT_EQ(listener->count(), 4u * 2000u);
    const auto left = adapter.local_members("room");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].user_id, "listener");
}

}  // namespace
}  // namespace kelvarin::sio
