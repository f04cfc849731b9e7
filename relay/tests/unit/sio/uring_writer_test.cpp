// Sockets' writes through the loop's io_uring, and the choice of backend at
// start where the kernel refuses io_uring.
#include "sio/uring_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>

#include "sio/io_pool.hpp"
#include "sio/server.hpp"

namespace kelvarin::sio {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking stream sockets, as the relay's are.
struct SocketPair {
    int ours = -1, peer = -1;
    SocketPair() {
        std::array<int, 2> fds{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()) != 0) std::abort();
        ours = fds[0];
        peer = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    SocketPair(SocketPair&&) = delete;
    SocketPair& operator=(SocketPair&&) = delete;

    // Everything the peer can read now.
    std::string drain_peer() const {
        std::string out;
        std::array<char, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n <= 0) return out;
            out.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
};

// What a send owns until the ring is done with it: the bytes and the message
// pointing at them; `told` and `result` record how it ended.
struct Send {
    std::string bytes;
    iovec iov{};
    msghdr message{};
    bool told = false;
    int result = 0;
    std::size_t told_size = 0;  // bytes.size() when told: the owner was still alive

    explicit Send(std::string data) : bytes(std::move(data)) {
        iov.iov_base = bytes.data();
        iov.iov_len = bytes.size();
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
    }

    static void sent(void* self, int result) {
        auto& s = *static_cast<Send*>(self);
        s.told = true;
        s.result = result;
        s.told_size = s.bytes.size();
    }
};

UringWriter& open_writer(boost::asio::io_context& io) {
    auto& writer = boost::asio::use_service<UringWriter>(io);
    const auto& why = writer.open();
    if (!why.empty()) std::cerr << "io_uring unavailable here: " << why << '\n';
    return writer;
}

TEST(UringWriter, SendsOfOnePassLeaveTogetherAtItsEnd) {
    boost::asio::io_context io(1);
    auto& writer = open_writer(io);
    if (!writer.is_open()) GTEST_SKIP() << "no io_uring";

    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::shared_ptr<Send>> sends;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        sends.push_back(std::make_shared<Send>("frame " + std::to_string(i)));
        ASSERT_TRUE(writer.send(pairs.back()->ours, sends.back()->message, sends.back(), &Send::sent));
    }
    // Queued, not yet sent: the submission is the loop's next handler.
    for (const auto& p : pairs) EXPECT_EQ(p->drain_peer(), "");
    EXPECT_EQ(writer.in_flight(), 3u);

    io.poll();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i]->drain_peer(), "frame " + std::to_string(i));
        EXPECT_TRUE(sends[i]->told);
        EXPECT_EQ(sends[i]->result, static_cast<int>(sends[i]->bytes.size()));
    }
    EXPECT_EQ(writer.in_flight(), 0u);
    EXPECT_EQ(io.poll(), 0u) << "nothing left waiting on the ring once every send is done";
}

TEST(UringWriter, SendWaitingForRoomEndsWhenThePeerReads) {
    boost::asio::io_context io(1);
    auto& writer = open_writer(io);
    if (!writer.is_open()) GTEST_SKIP() << "no io_uring";

    SocketPair pair;
    auto send = std::make_shared<Send>(std::string(std::size_t{4} << 20, 'x'));
    ASSERT_TRUE(writer.send(pair.ours, send->message, send, &Send::sent));
    io.poll();
    // A short send is reported as such; the ring never loses bytes silently.
    std::size_t received = pair.drain_peer().size();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!send->told && std::chrono::steady_clock::now() < deadline) {
        io.run_for(10ms);
        received += pair.drain_peer().size();
    }
    ASSERT_TRUE(send->told);
    ASSERT_GT(send->result, 0);
    received += pair.drain_peer().size();
    EXPECT_EQ(received, static_cast<std::size_t>(send->result));
}

// The relay's case: a client goes away while its batch is in the kernel.
// The writer must hold the batch's owner (its bytes) until the completion,
// however the caller lets go, and tell it exactly once. Run under ASan, a
// batch freed early is a use-after-free here.
TEST(UringWriter, SocketClosedWithSendInTheRingKeepsItsOwnerUntilTheCompletion) {
    boost::asio::io_context io(1);
    auto& writer = open_writer(io);
    if (!writer.is_open()) GTEST_SKIP() << "no io_uring";

    SocketPair pair;
    // Fill the socket, so the next send has to wait in the kernel for room.
    const std::string filler(65536, 'f');
    while (::send(pair.ours, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {}
    auto send = std::make_shared<Send>(std::string(std::size_t{1} << 20, 'y'));
    const std::weak_ptr<Send> watch = send;
    const auto ticket = writer.send(pair.ours, send->message, send, &Send::sent);
    ASSERT_TRUE(ticket);
    Send* const raw = send.get();
    send.reset();  // the connection let go; the ring has not

    io.poll();
    ASSERT_FALSE(watch.expired()) << "the owner went while its send was in the kernel";
    ASSERT_FALSE(raw->told) << "result " << raw->result << ": the send did not wait for room";
    EXPECT_EQ(writer.in_flight(), 1u);

    // The transport's close: shut the socket down (the descriptor stays open
    // until the completion), ask for the cancel.
    ::shutdown(pair.ours, SHUT_RDWR);
    writer.cancel(*ticket);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    EXPECT_TRUE(watch.expired()) << "the owner is let go after its completion";
    EXPECT_EQ(writer.in_flight(), 0u);
    EXPECT_EQ(io.poll(), 0u) << "no wait left behind to keep the loop running";
}

TEST(UringWriter, LoopDestroyedWithSendsInTheRingReleasesTheirOwners) {
    SocketPair pair;
    const std::string filler(65536, 'f');
    while (::send(pair.ours, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {}
    std::weak_ptr<Send> watch;
    {
        boost::asio::io_context io(1);
        auto& writer = open_writer(io);
        if (!writer.is_open()) GTEST_SKIP() << "no io_uring";
        auto send = std::make_shared<Send>(std::string(std::size_t{1} << 20, 'z'));
        watch = send;
        const msghdr& message = send->message;
        ASSERT_TRUE(writer.send(pair.ours, message, std::move(send), &Send::sent));
        io.poll();
        ASSERT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

// ---- the choice at start ----

class NoNotices : public EngineApplication {
public:
    void on_open(const EngineConnectionPtr&) override {}
    void on_message(const EngineConnectionPtr&, std::string, bool) override {}
    void on_close(const EngineConnectionPtr&, std::string_view) override {}
};

struct Chosen {
    IoBackend backend = IoBackend::automatic;
    std::vector<std::string> notices;
};

Chosen start_server(IoBackend wanted) {
    IoPool pool(2);
    NoNotices app;
    Chosen chosen;
    ServerOptions options;
    options.io_backend = wanted;
    options.on_notice = [&chosen](NoticeLevel, const std::string& text) { chosen.notices.push_back(text); };
    Server server(pool, options, app);
    chosen.backend = server.io_backend();
    server.stop();
    return chosen;
}

// Makes io_uring_setup fail with EPERM for this process, as a container's
// seccomp profile does.
void refuse_io_uring() {
    std::array<sock_filter, 4> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(__NR_io_uring_setup), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::cerr << "cannot install the seccomp filter\n";
        std::_Exit(3);
    }
}

// In a child process (the filter cannot be undone): `check` returns what is
// wrong, or nothing.
void in_child_refusing_io_uring(std::string (*check)()) {
    refuse_io_uring();
    const std::string wrong = check();
    if (!wrong.empty()) std::cerr << wrong << '\n';
    std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(IoBackendChoice, WhereTheKernelRefusesIoUring) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        in_child_refusing_io_uring([]() -> std::string {
            const auto chosen = start_server(IoBackend::automatic);
            if (chosen.backend != IoBackend::epoll) return "auto did not fall back to epoll";
            if (chosen.notices.size() != 1) return "expected one notice saying why";
            const std::string& why = chosen.notices.front();
            if (why.find("epoll") == std::string::npos || why.find("Operation not permitted") == std::string::npos)
                return "the notice does not say why: " + why;
            return {};
        }),
        ::testing::ExitedWithCode(0), "")
        << "auto: epoll, with one notice naming the cause";
    EXPECT_EXIT(in_child_refusing_io_uring([]() -> std::string {
                    try {
                        start_server(IoBackend::io_uring);
                    } catch (const IoBackendError& e) {
                        const std::string what = e.what();
                        if (what.find("Operation not permitted") == std::string::npos) return "unclear error: " + what;
                        return {};
                    }
                    return "a forced io_uring started without one";
                }),
                ::testing::ExitedWithCode(0), "")
        << "io_uring forced: the start fails with the cause";
    EXPECT_EXIT(in_child_refusing_io_uring([]() -> std::string {
                    const auto chosen = start_server(IoBackend::epoll);
                    if (chosen.backend != IoBackend::epoll || !chosen.notices.empty())
                        return "epoll asked for: epoll, silently";
                    return {};
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(IoBackendChoice, WhereTheKernelAllowsIt) {
    boost::asio::io_context probe(1);
    if (!open_writer(probe).is_open()) GTEST_SKIP() << "no io_uring";
    const auto automatic = start_server(IoBackend::automatic);
    EXPECT_EQ(automatic.backend, IoBackend::io_uring);
    EXPECT_TRUE(automatic.notices.empty());
    EXPECT_EQ(start_server(IoBackend::io_uring).backend, IoBackend::io_uring);
    EXPECT_EQ(start_server(IoBackend::epoll).backend, IoBackend::epoll);
}

// ---- a WebSocket connection whose batch is in the ring when it goes ----

// Floods each new session with more than a socket buffers, then counts the
// sessions that ended.
class Flooder : public EngineApplication {
public:
    void on_open(const EngineConnectionPtr& connection) override {
        const std::string chunk(std::size_t{256} * 1024, 'w');
        for (int i = 0; i < 32; ++i) connection->send_text(chunk);
        opened = true;
    }
    void on_message(const EngineConnectionPtr&, std::string, bool) override {}
    void on_close(const EngineConnectionPtr&, std::string_view) override { closed = true; }
    std::atomic<bool> opened{false}, closed{false};
};

// A client that upgrades to WebSocket and then reads nothing.
int connect_silent_client(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    const std::string request =
        "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    return fd;
}

// The server stops while a client that reads nothing has a batch in the
// ring: the forced close cancels the send, the connection (and the bytes
// the kernel was reading) lives until the completion, the session ends and
// the loop runs out of work. Under ASan an early free shows here.
TEST(UringTransport, ServerStopsWhileABatchWaitsInTheRing) {
    boost::asio::io_context probe(1);
    if (!open_writer(probe).is_open()) GTEST_SKIP() << "no io_uring";

    IoPool pool(1);
    Flooder app;
    ServerOptions options;
    options.io_backend = IoBackend::io_uring;
    options.max_queued_bytes = std::size_t{64} << 20;
    Server server(pool, options, app);
    std::thread loop([&pool] { pool.run(); });

    const int client = connect_silent_client(server.local_endpoint().port());
    ASSERT_GE(client, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!app.opened && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(app.opened);
    std::this_thread::sleep_for(100ms);  // the flood fills the socket; the rest waits in the ring

    std::atomic<bool> stopped{false};
    server.stop(
        [&] {
            stopped = true;
            pool.release();
        },
        200ms);
    loop.join();  // returns only once nothing is left on the loop, the ring's wait included
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(app.closed);
    ::close(client);
}

}  // namespace
}  // namespace kelvarin::sio
