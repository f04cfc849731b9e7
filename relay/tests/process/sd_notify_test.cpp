// The relay under a service manager's notify socket: the test binds the
// socket itself (NOTIFY_SOCKET), starts the real relay and reads what it says.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Owns both the descriptor and the socket file, and its destructor closes the one and removes the
// other. A copy would do that twice, so copying and moving are deleted.
class NotifySocket {
public:
    NotifySocket()
        : path_(std::filesystem::temp_directory_path() / ("kelvarin-notify-" + std::to_string(::getpid()))),
          fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // bind() refuses a path that already exists, such as a socket file left behind by an
        // earlier process with the same pid.
        std::filesystem::remove(path_);
        // At most one byte less than the array is written into a zeroed struct, so the path stays
        // null-terminated.
        path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notify socket");
    }
    ~NotifySocket() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    NotifySocket(NotifySocket&&) = delete;
    NotifySocket& operator=(NotifySocket&&) = delete;
    std::string path() const { return path_.string(); }

    // The next datagram that contains `wanted`, skipping others; empty on timeout.
    std::string wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Worked out anew on each turn, so that a stream of unwanted datagrams cannot stretch
            // the wait beyond the timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::string message(buffer, static_cast<std::size_t>(n));
            // Skipped datagrams are kept here too, although wait_for() never looks back at them: a
            // message passed over in one call cannot be found by a later one.
            received_.push_back(message);
            if (message.find(wanted) != std::string::npos) return message;
        }
    }
    const std::vector<std::string>& received() const { return received_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

// Port 0 lets the kernel pick a free port, so a relay already running does not get in the way.
// Returns -1 when the spawn fails.
pid_t start_relay(const std::vector<std::string>& environment) {
    std::vector<std::string> args = {RELAY_BIN,   "--listen", "127.0.0.1:0", "--store", "memory",
                                     "--threads", "2",        "--log-level", "warning"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    // Variables inherited from a service manager around the test run are dropped, so the relay
    // sees only what the test passes in.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("NOTIFY_SOCKET=", 0) != 0 && std::string(*e).rfind("WATCHDOG_", 0) != 0)
            env_strings.emplace_back(*e);
    // Appending may move the strings, so this has to come before their addresses are taken for
    // envp.
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, RELAY_BIN, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Returns the exit code, 128 plus the signal number if a signal ended the process, or -1 after
// killing it on timeout. A relay that died of SIGTERM instead of handling it gives 128 + 15 = 143,
// so expecting 0 proves an orderly stop.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid() gives 0 for as long as the child is still running.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SystemdNotify, ReadyWatchdogAndStopping) {
    NotifySocket notify;
    const pid_t relay = start_relay({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=200000"});
    ASSERT_GT(relay, 0);

    const auto ready = notify.wait_for("READY=1", 10s);
    // The port was chosen by the kernel, so only the text up to the colon can be compared.
    EXPECT_NE(ready.find("STATUS=listening on 127.0.0.1:"), std::string::npos) << ready;
    // Fed at half the interval: several within a second.
    int feeds = 0;
    // WATCHDOG_USEC is in microseconds: 200000 is 200 ms, so a feed is due every 100 ms, about ten
    // in this second. Asking for four leaves room for a slow machine.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until)
        if (!notify.wait_for("WATCHDOG=1", 300ms).empty()) ++feeds;
    EXPECT_GE(feeds, 4);

    ::kill(relay, SIGTERM);
    // Watchdog datagrams still queued ahead of this one are skipped by wait_for().
    EXPECT_NE(notify.wait_for("STOPPING=1", 5s), "");
    EXPECT_EQ(wait_exit(relay, 10s), 0);
}

TEST(SystemdNotify, NothingAskedNothingSent) {
    // No watchdog asked for: readiness only, and a clean stop.
    NotifySocket notify;
    const pid_t relay = start_relay({"NOTIFY_SOCKET=" + notify.path()});
    ASSERT_GT(relay, 0);
    EXPECT_NE(notify.wait_for("READY=1", 10s), "");
    // At the pace of the test above, 500 ms would have brought about five feeds.
    EXPECT_EQ(notify.wait_for("WATCHDOG=1", 500ms), "");
    ::kill(relay, SIGTERM);
    EXPECT_EQ(wait_exit(relay, 10s), 0);
}

}  // namespace
