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
    EXPECT_EQ(engine_error_body(0), R"({"code":0,"message":"Transport unknown"})");
    EXPECT_EQ(engine_error_body(5), R"({"code":5,"message":"Unsupported protocol version"})");
}

TEST(TokenBucket, AllowsBurstThenRefillsAtTheRate) {
    using namespace std::chrono_literals;
    const auto t0 = TokenBucket::Clock::time_point{};
    TokenBucket bucket(2.0, 3.0, t0);
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_FALSE(bucket.try_take(t0));
    EXPECT_FALSE(bucket.try_take(t0 + 400ms));  // 0.8 tokens
    EXPECT_TRUE(bucket.try_take(t0 + 500ms));   // 1.0
    EXPECT_FALSE(bucket.try_take(t0 + 500ms));
    // A long pause saves up no more than the burst.
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    EXPECT_TRUE(bucket.try_take(t0 + 60s));
    EXPECT_FALSE(bucket.try_take(t0 + 60s));
}

class RecordingConnection final : public Connection {
public:
    explicit RecordingConnection(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    const std::string& remote_address() const override { return address_; }
    void emit(EncodedEventPtr event) override {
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

TEST(LocalAdapter, BroadcastsTheSameBytesToMembersButTheExcepted) {
    LocalAdapter adapter;
    auto a = std::make_shared<RecordingConnection>("a");
    auto b = std::make_shared<RecordingConnection>("b");
    auto c = std::make_shared<RecordingConnection>("c");
    adapter.join(a, "r1");
    adapter.join(b, "r1");
    adapter.join(c, "r2");
    adapter.join(a, "r1");  // twice: still one membership

    auto event = encode_event("e", Json::array());
    adapter.broadcast("r1", event, "a");
    adapter.broadcast("nowhere", event);
    EXPECT_EQ(a->count(), 0u);
    ASSERT_EQ(b->count(), 1u);
    EXPECT_EQ(b->received[0].get(), event.get()) << "encoded once, shared";
    EXPECT_EQ(c->count(), 0u);

    adapter.broadcast("r1", event);
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(adapter.members("r1"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(adapter.rooms_of(*a), (std::vector<std::string>{"r1"}));
}

TEST(LocalAdapter, LeavingDropsEmptyRoomsAndFinishedConnections) {
    LocalAdapter adapter;
    auto a = std::make_shared<RecordingConnection>("a");
    auto b = std::make_shared<RecordingConnection>("b");
    adapter.join(a, "r1");
    adapter.join(a, "r2");
    adapter.join(b, "r2");
    adapter.leave(*a, "r1");
    EXPECT_EQ(adapter.room_count(), 1u);
    adapter.leave_all(*a);
    EXPECT_EQ(adapter.members("r2"), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(adapter.rooms_of(*a).empty());

    // A connection that ended without leaving is skipped, not kept alive.
    std::weak_ptr<RecordingConnection> weak = b;
    b.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_NO_THROW(adapter.broadcast("r2", encode_event("e", Json::array())));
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
    adapter.join(listener, "room");
    auto event = encode_event("e", Json::array());
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto self = std::make_shared<RecordingConnection>("c" + std::to_string(t));
            for (int i = 0; i < 2000; ++i) {
                adapter.join(self, "room");
                adapter.broadcast("room", event, self->id());
                adapter.leave_all(*self);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(listener->count(), 4u * 2000u);
    EXPECT_EQ(adapter.members("room"), (std::vector<std::string>{"listener"}));
}

}  // namespace
}  // namespace kelvarin::sio
