/*
 * Runs a redis-server as a child process on a Unix socket, and a client connection whose event
 * loop has a thread of its own. Starting forks the server and polls the socket until it takes a
 * connection; killing reaps the child and removes the socket file, so the server can be started
 * again on the same directory and find its data in the append-only file. The link begins dialling
 * in its constructor, which does not wait, so callers use wait_up before relying on it. Its
 * destructor stops the connection on the loop's thread before joining that thread.
 */
#include "redis_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <boost/asio/post.hpp>

#include "app/redis/scripts.hpp"

namespace kelvarin::testing {
namespace {

// True once something listens on the path; a missing file or one left by a dead server makes
// connect fail. The probe connection is closed at once.
bool accepts(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    // One byte less than the array is copied, so the zeroed last byte always ends the path.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

RedisServer::RedisServer(std::filesystem::path dir, std::vector<std::string> extra)
    : dir_(std::move(dir)), socket_(dir_ / "redis.sock"), extra_(std::move(extra)) {
    // As in the relay: hiredis's write() to a killed server must fail, not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    start();
}

RedisServer::~RedisServer() { kill(); }

void RedisServer::start(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     socket_.string(),
                                     "--unixsocketperm",
                                     "700",
                                     "--dir",
                                     dir_.string(),
                                     "--appendonly",
                                     "yes",
                                     "--appendfsync",
                                     "always",
                                     "--save",
                                     "",
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // These pointers lead into the strings of args, which must not change from here on. All of it
    // is built before the fork, so the child has only to call exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // If exec fails, _exit ends the child without running the exit handlers or flushing the
    // buffers it copied from the test process.
    if (pid_ == 0) {
        ::execvp("redis-server", argv.data());
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket_)) {
        int status = 0;
        // With WNOHANG this gives 0 while the child runs. Once it gives the pid, the child is
        // reaped and its number may be reused, so pid_ is cleared to keep kill() off it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("redis-server exited at start (is it installed?)");
        }
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("redis-server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RedisServer::kill() {
    // Makes a second call harmless, and keeps -1 away from ::kill, where it would mean every
    // process we may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits until the process is really gone, so a new server never shares the directory with the
    // old one.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::error_code ignored;
    // SIGKILL leaves the socket file behind. It may also be missing already, which is no error
    // here.
    std::filesystem::remove(socket_, ignored);
}

RedisLink::RedisLink(const relay::redis::Endpoint& endpoint, std::string password, bool scripts,
                     std::chrono::milliseconds handshake_timeout)
    : work_(loop_.get_executor()), connection_(loop_, endpoint, std::move(password), "test") {
    // Scripts and timeout are set before start(), and the loop's thread comes last, so nothing
    // runs on the connection while it is being set up.
    if (scripts) relay::redis::preload_scripts(connection_);
    if (handshake_timeout.count() > 0) connection_.set_handshake_timeout(handshake_timeout);
    connection_.start();
    thread_ = std::thread([this] { loop_.run(); });
}

RedisLink::~RedisLink() {
    // The stop runs on the loop's own thread, and is posted while the work guard still keeps run()
    // going. Only then may the guard go, which lets run() return and the join finish.
    boost::asio::post(loop_, [this] { connection_.stop(); });
    work_.reset();
    thread_.join();
}

bool RedisLink::wait_up() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!connection_.up()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kelvarin::testing
