// The hiredis connection on its Asio loop and the cluster adapter's
// subscriptions, against a real redis-server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/redis/append_batcher.hpp"
#include "app/redis/cluster.hpp"
#include "app/redis/scripts.hpp"
#include "fake_sio.hpp"
#include "redis_server.hpp"
#include "temp_dir.hpp"

namespace kelvarin::relay::redis {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::RedisLink;
using kelvarin::testing::RedisServer;
using kelvarin::testing::TempDir;

// How one script call lays out the appends that waited: each room's in call
// order (their ids follow it), rooms as they first came.
TEST(AppendGrouping, KeepsEachRoomsCallOrderAndSplitsARoomWhoseLimitChanges) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, std::size_t>> calls;  // room, keep
        std::vector<std::size_t> order;
        std::vector<std::pair<std::size_t, std::size_t>> groups;  // start, size
    };
    // Each group is a start and a size within order. Interleaved, a came at calls 0 and 2, b at 1
    // and 4, c at 3: order is 0 2 1 4 3, cut into {0, 2}, {2, 2} and {4, 1}. When a's limit goes
    // 256, 3, 3, 256, the last call may not rejoin the first group, as it would then overtake the
    // two between.
    const std::vector<Case> cases = {
        {"one room", {{"a", 256}, {"a", 256}, {"a", 256}}, {0, 1, 2}, {{0, 3}}},
        {"interleaved rooms",
         {{"a", 256}, {"b", 256}, {"a", 256}, {"c", 256}, {"b", 256}},
         {0, 2, 1, 4, 3},
         {{0, 2}, {2, 2}, {4, 1}}},
        {"a limit that changes",
         {{"a", 256}, {"b", 256}, {"a", 3}, {"a", 3}, {"a", 256}},
         {0, 1, 2, 3, 4},
         {{0, 1}, {1, 1}, {2, 2}, {4, 1}}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Grouping g = group_by_room(c.calls);
        EXPECT_EQ(g.order, c.order);
        EXPECT_EQ(g.groups, c.groups);
    }
}

// Polls every 5 ms and returns as soon as the check holds. The check runs at least once and
// usually many times, so it must bear repeating; the limit is looked at only after a failed one.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(RedisConnection, AnswersPipelinedCommandsInTheOrderEachThreadSentThem) {
    TempDir dir;
    RedisServer server(dir.path());
    RedisLink link(server.endpoint());
    ASSERT_TRUE(link.wait_up());
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::mutex mutex;
    std::vector<std::vector<long long>> answers(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    senders.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        senders.emplace_back([&, t] {
            // No waiting between commands: they are all in flight at once.
            for (int i = 0; i < kEach; ++i)
                link.connection().command({"RPUSH", "list" + std::to_string(t), std::to_string(i)},
                                          [&, t](std::optional<Reply> r) {
                                              std::lock_guard lock(mutex);
                                              // RPUSH answers with the list's new length, so
                                              // command i must get i + 1. A command that got no
                                              // answer is noted as -1, which matches nothing.
                                              answers[static_cast<std::size_t>(t)].push_back(r ? r->integer : -1);
                                              ++done;
                                          });
        });
    }
    for (auto& s : senders) s.join();
    // The joins above end only the sending; answers may still be on their way. All 4 * 500 = 2000
    // must be in before the vectors are read without the lock.
    ASSERT_TRUE(eventually([&] { return done.load() == kThreads * kEach; }));
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has a list of its own, so this checks the order within a thread and asks
        // nothing about the order between threads.
        const Reply list = link.connection().call({"LRANGE", "list" + std::to_string(t), "0", "-1"});
        ASSERT_EQ(list.elements.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(list.elements[static_cast<std::size_t>(i)].text, std::to_string(i)) << "thread " << t;
            ASSERT_EQ(answers[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], i + 1)
                << "answers come back in order";
        }
    }
}

TEST(RedisConnection, RefusesWhileRedisIsDownAndComesBackByItself) {
    TempDir dir;
    RedisServer server(dir.path());
    RedisLink link(server.endpoint());
    ASSERT_TRUE(link.wait_up());
    // Written before the kill and read after the restart, to show that the link comes back to the
    // same data.
    ASSERT_EQ(link.connection().call({"SET", "kept", "yes"}).text, "OK");

    server.kill();
    // The link learns of the death only when its loop sees the socket close, so this has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return !link.connection().up(); }));
    // The two ways of asking refuse differently: call throws, while command runs its callback with
    // an empty reply.
    EXPECT_THROW(link.connection().call({"PING"}), Unavailable);
    std::promise<std::optional<Reply>> answer;
    link.connection().command({"PING"}, [&](std::optional<Reply> r) { answer.set_value(std::move(r)); });
    // The future may be taken after the callback has run, since the promise keeps the value for
    // it.
    auto answered = answer.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "answered at once, not kept for later";
    EXPECT_FALSE(answered.get().has_value());

    server.start();
    ASSERT_TRUE(link.wait_up());
    EXPECT_EQ(link.connection().call({"GET", "kept"}).text, "yes") << "appendfsync always kept the write";
    // One outage counts once, and the first connection is not counted.
    EXPECT_EQ(link.connection().stats().reconnects.load(), 1u);
}

// Redis takes connections while it loads its data, but answers LOADING to
// nearly every command then. A connection that reaches it in that time must
// not count as up, and must come up by itself once the data is in: with the
// scripts to load (a node's command connection) and with nothing but the
// PING (its subscriber connection).
TEST(RedisConnection, WaitsOutARedisStillLoadingItsDataAndComesUpAfter) {
    TempDir dir;
    RedisServer server(dir.path());
    // As long as the 1024-byte events interval given at the restart, so Redis gets to answer
    // clients about once a key while it loads.
    const std::string value(1024, 'v');
    constexpr int kKeys = 200;
    {
        RedisLink writer(server.endpoint());
        ASSERT_TRUE(writer.wait_up());
        // Sent without waiting for answers. The call below goes over the same connection, so it is
        // answered after all of these.
        for (int i = 0; i < kKeys; ++i) writer.connection().command({"SET", "key" + std::to_string(i), value});
        // Into the file's snapshot part, whose loading the delay below slows.
        ASSERT_FALSE(writer.connection().call({"BGREWRITEAOF"}).is_error());
        // BGREWRITEAOF answers while a child process still writes. A kill before it ends would
        // leave the keys outside the snapshot part, and loading them would not be slowed.
        ASSERT_TRUE(eventually([&] {
            return writer.connection().call({"INFO", "persistence"}).text.find("aof_rewrite_in_progress:0") !=
                   std::string::npos;
        }));
    }
    ::testing::internal::CaptureStderr();
    {
        RedisLink commands(server.endpoint(), {}, true);
        RedisLink subscriber(server.endpoint());
        ASSERT_TRUE(commands.wait_up());
        ASSERT_TRUE(subscriber.wait_up());
        const auto both_up = [&] { return commands.connection().up() && subscriber.connection().up(); };
        server.kill();
        ASSERT_TRUE(eventually([&] { return !commands.connection().up() && !subscriber.connection().up(); }));

        // 10 ms a key: two seconds of loading at least, answering LOADING
        // between keys; both redial within them.
        server.start({"--key-load-delay", "10000", "--loading-process-events-interval-bytes", "1024"});
        // Watches for one second of the two or more that loading takes, so a link seen up in this
        // time came up too early.
        const auto loading_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        bool up_while_loading = false;
        while (std::chrono::steady_clock::now() < loading_until) {
            up_while_loading = up_while_loading || commands.connection().up() || subscriber.connection().up();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(up_while_loading) << "up before Redis could serve";
        // Longer than the usual limit: the rest of the loading and the wait before the next dial
        // both have to fit.
        ASSERT_TRUE(eventually(both_up, std::chrono::seconds(15)));
        // The full count shows that the link came up with all the data in, not part of it.
        EXPECT_EQ(commands.connection().call({"DBSIZE"}).integer, kKeys);
        EXPECT_EQ(subscriber.connection().call({"GET", "key7"}).text, value);
    }
    // Read after the block has destroyed both links, so their threads have ended and can write no
    // more.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Redis is loading its data; waiting for it"), std::string::npos)
        << "reached Redis while it loaded:\n"
        << log;
    // A LOADING answer is to be waited out, and must not be reported as a refusal such as a wrong
    // password.
    EXPECT_EQ(log.find("refused the handshake"), std::string::npos) << log;
}

// A peer that takes the connection and never answers (a stopped Redis, a
// proxy that lost its backend) must not hold the connection down for good:
// it is given up after the timeout, said once, and dialled again, which here
// reaches the real Redis that has taken the address meanwhile.
TEST(RedisConnection, GivesUpOnAPeerThatTakesTheConnectionButNeverAnswers) {
    TempDir dir;
    RedisServer server(dir.path());
    const std::string path = server.endpoint().socket_path;
    server.kill();  // frees the address for the silent peer
    // Takes the address of the variable, not its value, so that setting the descriptor to -1 later
    // disarms the guard. Nothing is freed; the int stays on the stack.
    const auto close_fd = [](const int* fd) {
        if (*fd >= 0) ::close(*fd);
    };
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::unique_ptr<int, decltype(close_fd)> listener_guard(&listener, close_fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding fails if the path exists, so this relies on kill() having removed the socket file.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    ::testing::internal::CaptureStderr();
    {
        RedisLink link(server.endpoint(), {}, true, std::chrono::milliseconds(300));
        pollfd ready{listener, POLLIN, 0};
        // Waits for the link's first dial, so that the accept below cannot block for ever.
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        int held = ::accept(listener, nullptr, nullptr);  // held open, never answered
        std::unique_ptr<int, decltype(close_fd)> held_guard(&held, close_fd);
        ASSERT_GE(held, 0);
        // Longer than the 300 ms timeout, so the link has given up the held peer by now. Any new
        // dial lands in the listener's queue and gets no answer either.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(link.connection().up());

        ::close(listener);
        // Disarms the guard, which would otherwise close this number again, perhaps after it was
        // given to another file. The path is removed next so that Redis can bind it.
        listener = -1;
        ::unlink(path.c_str());
        server.start();
        // The held connection is still open here, so the link can only have come up by dropping it
        // of its own accord.
        ASSERT_TRUE(link.wait_up()) << "still waiting on the silent peer";
        EXPECT_EQ(link.connection().call({"PING"}).text, "PONG");
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot connect: no answer in 300 ms"), std::string::npos) << log;
}

TEST(RedisConnection, AuthenticatesWithThePasswordAndNeverLogsIt) {
    TempDir dir;
    const std::string password = "pw-8c1f0e2d";
    RedisServer server(dir.path(), {"--requirepass", password});
    ::testing::internal::CaptureStderr();
    {
        RedisLink right(server.endpoint(), password);
        ASSERT_TRUE(right.wait_up());
        EXPECT_EQ(right.connection().call({"SET", "k", "v"}).text, "OK");
        RedisLink wrong(server.endpoint(), "not-" + password);
        RedisLink none(server.endpoint());
        // There is no event to wait for when a link must stay down, so both get half a second in
        // which to come up wrongly.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(wrong.connection().up()) << "a refused AUTH never counts as connected";
        EXPECT_FALSE(none.connection().up());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused the handshake"), std::string::npos) << log;
    // The wrong password contains the right one, so this one search covers both.
    EXPECT_EQ(log.find(password), std::string::npos) << log;
}

// What the cluster hands this node, as the relay would receive it.
class Receiver final : public sio::Receiver {
public:
    // Events arrive on the cluster's side while the test reads from its own thread, hence the
    // lock. Each is flattened to room|except|message id|name|arguments, so one string comparison
    // checks all of it.
    void room_event(const std::string& room, const sio::RoomEvent& event,
                    const sio::EncodedEventPtr& encoded) override {
        std::lock_guard lock(mutex_);
        events_.push_back(room + "|" + std::string(event.except) + "|" + std::to_string(event.message_id) + "|" +
                          encoded->name + "|" + encoded->args.dump());
    }
    void member_event(const std::string& room, std::string_view user, const sio::EncodedEventPtr& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(room + "|to " + std::string(user) + "|" + event->name + "|" + event->args.dump());
    }

    std::vector<std::string> events() {
        // Returns a copy, so the caller can search it without the lock while more events come in.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(RedisCluster, HearsARoomAgainAfterLettingItGoMomentsBefore) {
    // hiredis keeps one callback per channel: an UNSUBSCRIBE whose answer
    // comes after a new SUBSCRIBE would silence the channel for good.
    TempDir dir;
    RedisServer server(dir.path());
    Cluster cluster(ClusterOptions{server.endpoint(), {}, std::chrono::milliseconds(6000)});
    Receiver receiver;
    // Set before start, so that no event can arrive without a receiver.
    cluster.set_receiver(receiver);
    cluster.start();
    ASSERT_TRUE(eventually([&] { return cluster.up(); }));
    RedisLink other(server.endpoint());
    ASSERT_TRUE(other.wait_up());

    // Repeated so that answers to earlier UNSUBSCRIBEs have many chances to cross a later
    // SUBSCRIBE. Holds and releases balance, so the one after the loop is the only hold left.
    for (int i = 0; i < 50; ++i) {
        cluster.hold_room("r");
        cluster.release_room("r");
    }
    cluster.hold_room("r");
    // The text has four lines: a kind, the user to leave out, the event's name and its payload.
    // PUBLISH reaches only those subscribed at that moment and nothing is waited for here, so
    // hold_room must return with the subscription in force.
    other.connection().call({"PUBLISH", room_channel("r"), "e\nu1\nuser_joined\n{\"user_id\":\"u1\"}"});
    ASSERT_TRUE(eventually([&] { return receiver.events().size() == 1; }));
    EXPECT_EQ(receiver.events()[0], R"(r|u1|0|user_joined|[{"user_id":"u1"}])");

    // Let go for good: nothing more arrives.
    cluster.release_room("r");
    // Letting go takes effect later, so Redis is asked until it counts no subscriber. NUMSUB
    // answers with the channel and then its count, hence element 1.
    ASSERT_TRUE(eventually([&] {
        return other.connection().call({"PUBSUB", "NUMSUB", room_channel("r")}).elements.at(1).integer == 0;
    }));
    other.connection().call({"PUBLISH", room_channel("r"), "e\n\nuser_left\n{\"user_id\":\"u1\"}"});
    // Gives a stray event time to arrive; the count must stay at the one from before.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(receiver.events().size(), 1u);
    cluster.stop();
}

TEST(RedisCluster, SendsToOneMemberThroughItsNodeAndRefusesWithoutRedis) {
    TempDir dir;
    RedisServer server(dir.path());
    // Two clusters on one Redis play two nodes, each with a receiver of its own to show which of
    // them was handed an event.
    Cluster a(ClusterOptions{server.endpoint(), {}, std::chrono::milliseconds(6000)});
    Cluster b(ClusterOptions{server.endpoint(), {}, std::chrono::milliseconds(6000)});
    Receiver on_a, on_b;
    a.set_receiver(on_a);
    b.set_receiver(on_b);
    a.start();
    b.start();
    ASSERT_TRUE(eventually([&] { return a.up() && b.up(); }));

    a.hold_room("r");
    b.hold_room("r");
    // The answer lists the room's members with the new one included: one for the first, two for
    // the second.
    const auto seen_by_a = a.enlist("r", {"ua", "A", "ka"}, {"user_joined", R"({"user_id":"ua"})", "ua"});
    const auto seen_by_b = b.enlist("r", {"ub", "B", "kb"}, {"user_joined", R"({"user_id":"ub"})", "ub"});
    ASSERT_TRUE(seen_by_a && seen_by_b);
    EXPECT_EQ(seen_by_a->size(), 1u);
    ASSERT_EQ(seen_by_b->size(), 2u) << "the second sees the first, at once";
    // Sent through b to a user enlisted through a, so it has to cross Redis to arrive.
    EXPECT_TRUE(b.send_to_member("r", "ua", {"session_key_received", R"({"encrypted_key":"x"})"}));
    ASSERT_TRUE(eventually([&] {
        const auto events = on_a.events();
        return std::find(events.begin(), events.end(), R"(r|to ua|session_key_received|[{"encrypted_key":"x"}])") !=
               events.end();
    }));
    // Checked once a has the event. Other events may have reached b, so only this name is looked
    // for.
    for (const auto& e : on_b.events()) EXPECT_EQ(e.find("session_key_received"), std::string::npos) << e;

    server.kill();
    ASSERT_TRUE(eventually([&] { return !a.up(); }));
    // With Redis gone both calls must throw, for a room not yet held as for one held already,
    // rather than return as if they had worked.
    EXPECT_THROW(a.hold_room("elsewhere"), sio::ClusterUnavailable);
    EXPECT_THROW(a.enlist("r", {"ua", "A", "ka"}, {}), sio::ClusterUnavailable);
    a.stop();
    b.stop();
}

}  // namespace
}  // namespace kelvarin::relay::redis
