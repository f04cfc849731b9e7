// relay-loadgen: a many-connection Socket.IO load generator for the relay
// benchmark. It speaks Engine.IO v4 / Socket.IO v5 over raw WebSockets
// (no polling, no client library, its own framing on Asio), so the cost per
// message stays far below the server's: one read per socket for every
// frame waiting there, then a frame parse and a short substring search per
// delivery.
//
// Each connection joins room (index % rooms). In traffic mode the workers
// send chat messages at a total rate, stepping through --rates; the first 12
// bytes of every ciphertext carry the send time (monotonic ns), so every
// receiver measures the relay's delivery latency on the same clock.
//
// Results are JSON lines on stdout; progress and problems go to stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// A figure that could not be measured.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- options

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string mode = "traffic";  // traffic | idle
    int connections = 1000;
    int rooms = 100;
    int threads = 4;
    int sources = 8;  // local addresses 127.0.0.2 .. 127.0.0.(1+sources); 0 = let the kernel pick
    int connect_concurrency = 512;
    double connect_timeout = 180;
    std::vector<double> rates{1000};
    double settle = 1.5;
    double window = 4;
    double idle_settle = 3;
    double hold = 0;
    int payload = 96;     // ciphertext bytes per message
    int max_queue = 512;  // unsent messages a connection may hold before sends are dropped
    double saturation_ratio = 0.9;
    double saturation_p99_ms = 1000;  // a queue this deep means the relay is not keeping up
    bool stop_when_saturated = true;
    // Worker threads poll epoll without sleeping instead of waiting in it:
    // a sleeping receiver makes every relay write pay for waking it up, which
    // the relay's CPU time and the measured latency would then include.
    bool busy_poll = false;
    std::string keys_file;
    int relay_pid = 0;
    std::string room_prefix;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "relay-loadgen: " << problem << "\n"
              << "usage: relay-loadgen --target HOST:PORT --keys FILE [--mode traffic|idle]\n"
                 "  [--connections N] [--rooms R] [--threads T] [--sources K] [--connect-concurrency C]\n"
                 "  [--rates R1,R2,...] [--settle S] [--window S] [--no-stop] [--busy-poll] [--payload BYTES]\n"
                 "  [--idle-settle S] [--hold S] [--relay-pid PID] [--room-prefix P]\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): the flags are read before any thread starts
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_target = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        const auto number = [&]() -> double {
            const std::string v = value();
            try {
                std::size_t used = 0;
                const double d = std::stod(v, &used);
                if (used != v.size()) throw std::invalid_argument(v);
                return d;
            } catch (const std::exception&) {
                usage(std::string(a).append(": not a number: ").append(v));
            }
        };
        if (a == "--target") {
            const std::string t = value();
            const auto colon = t.rfind(':');
            if (colon == std::string::npos) usage("--target takes HOST:PORT");
            o.host = t.substr(0, colon);
            o.port = static_cast<unsigned short>(std::stoi(t.substr(colon + 1)));
            have_target = true;
        } else if (a == "--mode") {
            o.mode = value();
            if (o.mode != "traffic" && o.mode != "idle") usage("--mode is traffic or idle");
        } else if (a == "--connections")
            o.connections = static_cast<int>(number());
        else if (a == "--rooms")
            o.rooms = static_cast<int>(number());
        else if (a == "--threads")
            o.threads = static_cast<int>(number());
        else if (a == "--sources")
            o.sources = static_cast<int>(number());
        else if (a == "--connect-concurrency")
            o.connect_concurrency = static_cast<int>(number());
        else if (a == "--connect-timeout")
            o.connect_timeout = number();
        else if (a == "--rates") {
            o.rates.clear();
            std::stringstream in(value());
            for (std::string part; std::getline(in, part, ',');)
                if (!part.empty()) o.rates.push_back(std::stod(part));
            if (o.rates.empty()) usage("--rates needs at least one rate");
        } else if (a == "--settle")
            o.settle = number();
        else if (a == "--window")
            o.window = number();
        else if (a == "--idle-settle")
            o.idle_settle = number();
        else if (a == "--hold")
            o.hold = number();
        else if (a == "--payload")
            o.payload = static_cast<int>(number());
        else if (a == "--max-queue")
            o.max_queue = static_cast<int>(number());
        else if (a == "--saturation-ratio")
            o.saturation_ratio = number();
        else if (a == "--saturation-p99-ms")
            o.saturation_p99_ms = number();
        else if (a == "--no-stop")
            o.stop_when_saturated = false;
        else if (a == "--busy-poll")
            o.busy_poll = true;
        else if (a == "--keys")
            o.keys_file = value();
        else if (a == "--relay-pid")
            o.relay_pid = static_cast<int>(number());
        else if (a == "--room-prefix")
            o.room_prefix = value();
        else
            usage("unknown argument " + a);
    }
    if (!have_target) usage("--target is required");
    if (o.keys_file.empty()) usage("--keys is required");
    if (o.connections < 1 || o.rooms < 1 || o.rooms > o.connections) usage("need 1 <= rooms <= connections");
    if (o.threads < 1 || o.sources < 0 || o.sources > 250 || o.connect_concurrency < 1)
        usage("bad thread/source count");
    if (o.payload < 17 || o.payload > 12000) usage("--payload is 17..12000 bytes");
    return o;
}

// ---------------------------------------------------------------- helpers

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < size) {
        unsigned v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The 12-byte header at the front of every ciphertext: send time in
// monotonic nanoseconds and a marker, as the first 16 Base64 characters.
constexpr std::uint32_t kMarker = 0x4b4c4247;

std::string stamp_header(std::uint64_t ns) {
    unsigned char raw[12];
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>(ns >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) raw[8 + i] = static_cast<unsigned char>(kMarker >> (24 - 8 * i));
    return base64(raw, sizeof raw);
}

std::optional<std::uint64_t> read_stamp(std::string_view b64) {
    if (b64.size() < 16) return std::nullopt;
    unsigned char raw[12];
    for (std::size_t g = 0; g < 4; ++g) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = base64_value(b64[g * 4 + k]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        raw[g * 3] = static_cast<unsigned char>(v >> 16);
        raw[g * 3 + 1] = static_cast<unsigned char>(v >> 8);
        raw[g * 3 + 2] = static_cast<unsigned char>(v);
    }
    std::uint32_t marker = 0;
    for (int i = 0; i < 4; ++i) marker = (marker << 8) | raw[8 + i];
    if (marker != kMarker) return std::nullopt;
    std::uint64_t ns = 0;
    for (int i = 0; i < 8; ++i) ns = (ns << 8) | raw[i];
    return ns;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Log-linear latency histogram in microseconds: exact below 64 us, then 32
// sub-buckets per power of two (about 3 % resolution).
constexpr int kBuckets = 64 + 40 * 32;

int bucket_of(std::uint64_t us) {
    if (us < 64) return static_cast<int>(us);
    const int e = 63 - std::countl_zero(us);
    const int index = 64 + (e - 6) * 32 + static_cast<int>((us >> (e - 5)) - 32);
    return std::min(index, kBuckets - 1);
}

double bucket_value(int index) {
    if (index < 64) return index;
    const int e = (index - 64) / 32 + 6;
    const int sub = (index - 64) % 32;
    const double low = std::ldexp(32 + sub, e - 5);
    return low + std::ldexp(0.5, e - 5);  // middle of the bucket
}

struct Histogram {
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    double max = 0;
    double quantile(double q) const {
        if (total == 0) return kNaN;
        const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
        std::uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += counts[static_cast<std::size_t>(i)];
            if (seen >= std::max<std::uint64_t>(rank, 1)) return bucket_value(i);
        }
        return bucket_value(kBuckets - 1);
    }
};

// CPU ticks (user + system) of a process, from /proc/PID/stat.
std::optional<std::uint64_t> cpu_ticks(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11) utime = std::stoull(field);
        if (i == 12) stime = std::stoull(field);
    }
    return utime + stime;
}

// Times the threads of a process went to sleep (and so were woken again):
// the sum of voluntary_ctxt_switches over /proc/PID/task/*/status.
std::optional<std::uint64_t> sleeps_of(const std::string& pid) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + pid + "/task", ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& task : tasks) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    return total;
}

struct Memory {
    long rss_kib = -1;
    long pss_kib = -1;
};

Memory memory_of(int pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0) m.rss_kib = std::stol(line.substr(4));
        if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::stol(line.substr(4));
    }
    return m;
}

// ---------------------------------------------------------------- frames

// What a receiver does with one server frame.
enum class FrameStep : std::uint8_t { message, ping, close, other, incomplete, bad };

struct Frame {
    FrameStep step = FrameStep::incomplete;
    bool fin = true;
    std::string_view payload;
    std::size_t size = 0;  // bytes the frame took, header included
};

// Parses the server frame at the front of `in` (servers never mask).
Frame parse_frame(std::string_view in) {
    Frame f;
    if (in.size() < 2) return f;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    Frame bad;
    bad.step = FrameStep::bad;
    if (b1 & 0x80) return bad;
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126) {
        if (in.size() < 4) return f;
        length = (std::uint64_t{static_cast<unsigned char>(in[2])} << 8) | static_cast<unsigned char>(in[3]);
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10) return f;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(in[i]);
        header = 10;
    }
    if (length > (std::uint64_t{1} << 24)) return bad;
    if (in.size() - header < length) return f;
    f.size = header + length;
    f.payload = in.substr(header, length);
    f.fin = (b0 & 0x80) != 0;
    switch (b0 & 0x0f) {
        case 0x0:  // continuation
        case 0x1:  // text
        case 0x2:  // binary
            f.step = FrameStep::message;
            break;
        case 0x8: f.step = FrameStep::close; break;
        case 0x9: f.step = FrameStep::ping; break;
        default: f.step = FrameStep::other; break;
    }
    return f;
}

// A masked client frame. The masking key is zero, so the payload goes out
// as it is: the key protects proxies from a browser's script, which a load
// generator has no need of, and the relay reads any key.
std::string client_frame(unsigned char opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 14);
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    out.append(4, '\0');
    out += payload;
    return out;
}

// ---------------------------------------------------------------- connections

struct Shared;
struct Worker;

// An error as errno's text.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// One client, on its worker's epoll loop (edge-triggered: on each edge it
// reads until the socket is empty, into the worker's buffer, keeping only a
// frame cut across reads). Sends go out as gathered writes of whatever is
// queued, at once while the socket takes them.
class Conn {
public:
    enum class State : std::uint8_t { idle, connecting, upgrading, opening, joining, joined, closed };

    Conn(Worker& worker, int index) : worker_(worker), index_(index) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&&) = delete;
    Conn& operator=(Conn&&) = delete;
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }

    void start();
    // What epoll reported for this connection's socket.
    void on_events(std::uint32_t events, std::uint64_t now);
    bool joined() const { return state_ == State::joined; }
    // Queues one Engine.IO packet as a text frame; false when the queue is full.
    bool send(std::string_view packet);
    int room() const;

private:
    void on_connected();
    void on_readable(std::uint64_t now);
    // Consumes what `input` holds; returns how much of it was used.
    std::size_t on_bytes(std::string_view input, std::uint64_t now);
    std::size_t on_upgrade_answer(std::string_view input);
    void on_message(std::string_view text, std::uint64_t now);
    void queue_frame(std::string frame);
    void flush();
    void finish_start(bool ok);
    void fail(const char* what, int error = 0);

    Worker& worker_;
    int index_;
    int fd_ = -1;
    std::string partial_;   // a frame (or the upgrade answer) cut across reads
    std::string fragment_;  // a message of several frames, so far
    std::deque<std::string> out_;
    std::size_t out_offset_ = 0;  // sent bytes of out_.front()
    bool waiting_writable_ = false;
    bool start_reported_ = false;
    State state_ = State::idle;
};

struct Worker {
    Shared& shared;
    int id;
    int epoll_fd = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<char> read_buffer = std::vector<char>(std::size_t{256} * 1024);
    std::size_t next_start = 0;
    int in_flight = 0;
    bool start_more = false;
    std::size_t next_sender = 0;
    // Pacing state, owned by the worker thread.
    double paced_rate = 0;
    Clock::time_point pace_start{};
    std::uint64_t paced = 0;

    // Read by the control thread.
    std::atomic<double> rate{0};
    std::atomic<bool> pacing{false};
    std::atomic<std::uint64_t> sent{0}, expected{0}, delivered{0}, dropped_sends{0}, errors{0};
    std::atomic<std::uint64_t> joined{0}, failed{0}, closed_after_join{0}, other_events{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> hist{};
    std::atomic<std::uint64_t> max_us{0};

    Worker(Shared& s, int i);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker(Worker&&) = delete;
    Worker& operator=(Worker&&) = delete;
    ~Worker() {
        if (epoll_fd >= 0) ::close(epoll_fd);
    }
    // The worker's loop; never returns (the process ends with _Exit).
    [[noreturn]] void run(bool busy_poll);
    void start_connections();
    void on_started();
    void pace();
    void send_one(std::uint64_t ns);
};

struct Shared {
    Options options;
    sockaddr_in target{};
    std::vector<std::string> keys;
    std::vector<int> room_sizes;
    std::string iv;
    std::string padding;  // Base64 of the ciphertext after the 12-byte header
    std::string upgrade_request;
};

Worker::Worker(Shared& s, int i) : shared(s), id(i), epoll_fd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd < 0) {
        std::cerr << "relay-loadgen: epoll_create1: " << errno_text(errno) << '\n';
        std::_Exit(1);
    }
}

int Conn::room() const { return index_ % worker_.shared.options.rooms; }

void Conn::start() {
    const Shared& s = worker_.shared;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket", errno);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (s.options.sources > 0) {
        // Leave the port choice to connect(), so every source address can
        // reuse the whole ephemeral range against the one target.
        ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(2 + index_ % s.options.sources));
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return fail("bind", errno);
    }
    // Registered once for both directions, edge-triggered: no re-arming per wait.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = this;
    if (::epoll_ctl(worker_.epoll_fd, EPOLL_CTL_ADD, fd_, &ev) != 0) return fail("epoll", errno);
    state_ = State::connecting;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&s.target), sizeof s.target) == 0) return on_connected();
    if (errno != EINPROGRESS) return fail("connect", errno);
}

void Conn::on_events(std::uint32_t events, std::uint64_t now) {
    if (state_ == State::closed) return;
    if (state_ == State::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return fail("connect", error);
        on_connected();
    }
    if (events & EPOLLOUT && waiting_writable_) {
        waiting_writable_ = false;
        flush();
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) on_readable(now);
}

void Conn::on_connected() {
    state_ = State::upgrading;
    queue_frame(worker_.shared.upgrade_request);
}

void Conn::on_readable(std::uint64_t now) {
    auto& buffer = worker_.read_buffer;
    while (state_ != State::closed) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;  // EWOULDBLOCK is the same on Linux
            return fail("read", errno);
        }
        if (n == 0) return fail("end of stream");
        const auto got = static_cast<std::size_t>(n);
        const std::string_view input(buffer.data(), got);
        if (!partial_.empty()) {
            partial_.append(input);
            const std::size_t used = on_bytes(partial_, now);
            partial_.erase(0, used);
        } else {
            const std::size_t used = on_bytes(input, now);
            partial_.assign(input.substr(used));
        }
        // A short read emptied the socket; the next edge reports what follows.
        if (got < buffer.size()) return;
    }
}

std::size_t Conn::on_bytes(std::string_view input, std::uint64_t now) {
    std::size_t used = 0;
    if (state_ == State::upgrading) {
        used = on_upgrade_answer(input);
        if (state_ == State::upgrading || state_ == State::closed) return used;
    }
    while (state_ != State::closed) {
        const Frame f = parse_frame(input.substr(used));
        if (f.step == FrameStep::incomplete) break;
        if (f.step == FrameStep::bad) {
            fail("frame");
            break;
        }
        used += f.size;
        switch (f.step) {
            case FrameStep::message:
                if (f.fin && fragment_.empty()) {
                    on_message(f.payload, now);
                } else {
                    fragment_.append(f.payload);
                    if (f.fin) {
                        const std::string message = std::move(fragment_);
                        fragment_.clear();
                        on_message(message, now);
                    }
                }
                break;
            case FrameStep::ping: queue_frame(client_frame(0xA, f.payload)); break;
            case FrameStep::close: fail("close frame"); break;
            default: break;
        }
    }
    return used;
}

std::size_t Conn::on_upgrade_answer(std::string_view input) {
    const auto end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (input.size() > 8192) fail("handshake");
        return 0;
    }
    if (!input.starts_with("HTTP/1.1 101")) {
        fail("handshake");
        return 0;
    }
    state_ = State::opening;
    return end + 4;
}

void Conn::on_message(std::string_view text, std::uint64_t now) {
    if (text.empty()) return;
    switch (text[0]) {
        case '2':  // Engine.IO ping
            send("3");
            return;
        case '0':  // Engine.IO open: join the main namespace
            send("40");
            return;
        case '1': return fail("engine close");
        case '4': break;
        default: return;
    }
    if (text.size() < 2) return;
    if (text[1] == '0') {
        const Shared& s = worker_.shared;
        const std::string& key = s.keys[static_cast<std::size_t>(index_) % s.keys.size()];
        state_ = State::joining;
        send("42[\"join_room\",{\"room_id\":\"" + s.options.room_prefix + std::to_string(room()) +
             "\",\"public_key\":\"" + key + "\",\"password\":\"\"}]");
        return;
    }
    if (text[1] == '4') return fail("connect refused");
    if (text[1] != '2') return;
    static constexpr std::string_view kNewMessage = "42[\"new_message\",";
    if (text.starts_with(kNewMessage)) {
        static constexpr std::string_view kField = "\"encrypted_content\":\"";
        const auto at = text.find(kField, kNewMessage.size());
        if (at == std::string_view::npos) {
            worker_.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto sent = read_stamp(text.substr(at + kField.size()));
        if (!sent) {
            worker_.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::uint64_t us = now > *sent ? (now - *sent) / 1000 : 0;
        worker_.hist[static_cast<std::size_t>(bucket_of(us))].fetch_add(1, std::memory_order_relaxed);
        if (us > worker_.max_us.load(std::memory_order_relaxed)) worker_.max_us.store(us, std::memory_order_relaxed);
        worker_.delivered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (text.starts_with("42[\"room_joined\",")) {
        if (state_ != State::joining) return;
        if (text.substr(17).starts_with("{\"error\"")) {
            std::cerr << "relay-loadgen: join refused: " << text.substr(0, 200) << '\n';
            return finish_start(false);
        }
        state_ = State::joined;
        return finish_start(true);
    }
    if (text.starts_with("42[\"error\",")) {
        if (worker_.errors.fetch_add(1, std::memory_order_relaxed) < 5)
            std::cerr << "relay-loadgen: relay error: " << text.substr(0, 200) << '\n';
        return;
    }
    worker_.other_events.fetch_add(1, std::memory_order_relaxed);
}

bool Conn::send(std::string_view packet) {
    if (state_ == State::closed) return false;
    if (out_.size() >= static_cast<std::size_t>(worker_.shared.options.max_queue)) return false;
    queue_frame(client_frame(0x1, packet));
    return true;
}

void Conn::queue_frame(std::string frame) {
    if (state_ == State::closed) return;
    out_.push_back(std::move(frame));
    // Before the connection is up, connect's completion writes.
    if (!waiting_writable_ && state_ != State::connecting) flush();
}

// Writes what is queued, many frames per call, until the socket would block.
void Conn::flush() {
    static constexpr std::size_t kMaxIov = 64;
    while (!out_.empty() && state_ != State::closed) {
        std::array<iovec, kMaxIov> iov{};
        std::size_t count = 0;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxIov; ++it, ++count) {
            const std::size_t skip = count == 0 ? out_offset_ : 0;
            iov[count].iov_base = it->data() + skip;
            iov[count].iov_len = it->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                waiting_writable_ = true;  // the next EPOLLOUT edge goes on
                return;
            }
            return fail("write", errno);
        }
        auto left = static_cast<std::size_t>(sent);
        while (left > 0) {
            const std::size_t rest = out_.front().size() - out_offset_;
            if (left < rest) {
                out_offset_ += left;
                break;
            }
            left -= rest;
            out_.pop_front();
            out_offset_ = 0;
        }
    }
}

void Conn::finish_start(bool ok) {
    if (start_reported_) return;
    start_reported_ = true;
    (ok ? worker_.joined : worker_.failed).fetch_add(1, std::memory_order_relaxed);
    worker_.on_started();
    if (!ok) fail("join");
}

void Conn::fail(const char* what, int error) {
    if (state_ == State::closed) return;
    const bool was_joined = state_ == State::joined;
    state_ = State::closed;
    const std::string why = error ? std::string(what) + ": " + errno_text(error) : std::string(what);
    if (was_joined) {
        if (worker_.closed_after_join.fetch_add(1, std::memory_order_relaxed) < 5)
            std::cerr << "relay-loadgen: connection lost (" << why << ")\n";
    } else if (!start_reported_ && worker_.failed.load(std::memory_order_relaxed) < 5) {
        std::cerr << "relay-loadgen: connection failed (" << why << ")\n";
    }
    if (!start_reported_) finish_start(false);
    out_.clear();
    partial_.clear();
    // Closing the descriptor takes it out of the epoll set.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Worker::run(bool busy_poll) {
    static constexpr int kMaxEvents = 256;
    static constexpr auto kTick = std::chrono::microseconds(500);
    std::array<epoll_event, kMaxEvents> events{};
    start_connections();
    auto next_pace = Clock::now();
    bool precise_wait = true;
    for (;;) {
        // Sleeps at most to the next pacing tick, to the microsecond
        // (epoll_pwait2), so senders pace as finely as they did on a timer.
        std::chrono::nanoseconds wait{0};
        if (busy_poll)
            wait = std::chrono::nanoseconds(0);
        else if (pacing.load(std::memory_order_relaxed))
            wait = std::max<std::chrono::nanoseconds>({}, next_pace - Clock::now());
        else
            wait = std::chrono::milliseconds(50);  // looks for the control thread's pacing flag now and then
        const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
        timespec timeout{};
        timeout.tv_sec = seconds.count();
        timeout.tv_nsec = (wait - seconds).count();
        int n = precise_wait ? ::epoll_pwait2(epoll_fd, events.data(), kMaxEvents, &timeout, nullptr) : -1;
        if (n < 0 && (!precise_wait || errno == ENOSYS)) {
            // A kernel (or sandbox) without epoll_pwait2: whole milliseconds, rounded up.
            if (precise_wait) std::cerr << "relay-loadgen: no epoll_pwait2; pacing in 1 ms steps\n";
            precise_wait = false;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            n = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, static_cast<int>(ms));
        }
        if (n < 0 && errno != EINTR) {
            std::cerr << "relay-loadgen: epoll wait: " << errno_text(errno) << '\n';
            std::_Exit(1);
        }
        if (n > 0) {
            // One clock reading for everything this wake-up brings: it all arrived by now.
            const std::uint64_t now = now_ns();
            for (int i = 0; i < n; ++i)
                static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr)
                    ->on_events(events[static_cast<std::size_t>(i)].events, now);
        }
        if (start_more) {
            start_more = false;
            start_connections();
        }
        if (pacing.load(std::memory_order_relaxed)) {
            const auto now = Clock::now();
            if (now >= next_pace) {
                pace();
                next_pace = now + kTick;
            }
        }
    }
}

void Worker::start_connections() {
    const int limit = std::max(1, shared.options.connect_concurrency / shared.options.threads);
    while (in_flight < limit && next_start < conns.size()) {
        ++in_flight;
        conns[next_start++]->start();
    }
}

void Worker::on_started() {
    --in_flight;
    // The next one starts after this wake-up's events, not inside this connection's.
    start_more = true;
}

void Worker::send_one(std::uint64_t ns) {
    for (std::size_t tries = 0; tries < conns.size(); ++tries) {
        Conn& c = *conns[next_sender];
        next_sender = (next_sender + 1) % conns.size();
        if (!c.joined()) continue;
        std::string message;
        message.reserve(64 + shared.padding.size());
        message += "42[\"send_message\",{\"encrypted_content\":\"";
        message += stamp_header(ns);
        message += shared.padding;
        message += "\",\"iv\":\"";
        message += shared.iv;
        message += "\"}]";
        if (!c.send(message)) {
            dropped_sends.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        sent.fetch_add(1, std::memory_order_relaxed);
        expected.fetch_add(static_cast<std::uint64_t>(shared.room_sizes[static_cast<std::size_t>(c.room())]),
                           std::memory_order_relaxed);
        return;
    }
}

void Worker::pace() {
    const auto now = Clock::now();
    const double wanted = rate.load(std::memory_order_relaxed);
    if (wanted != paced_rate) {
        paced_rate = wanted;
        pace_start = now;
        paced = 0;
    }
    if (paced_rate > 0 && !conns.empty()) {
        const double elapsed = std::chrono::duration<double>(now - pace_start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * paced_rate);
        // After a stall, catch up at most 50 ms worth at once rather than flooding.
        const auto burst = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(paced_rate * 0.05));
        if (due > paced + burst) paced = due - burst;
        const std::uint64_t ns = now_ns();
        for (; paced < due; ++paced) send_one(ns);
    }
}

// ---------------------------------------------------------------- control

struct Totals {
    std::uint64_t sent = 0, expected = 0, delivered = 0, dropped = 0, errors = 0;
    std::uint64_t joined = 0, failed = 0, lost = 0;
};

Totals totals(const std::vector<std::unique_ptr<Worker>>& workers) {
    Totals t;
    for (const auto& w : workers) {
        t.sent += w->sent.load();
        t.expected += w->expected.load();
        t.delivered += w->delivered.load();
        t.dropped += w->dropped_sends.load();
        t.errors += w->errors.load();
        t.joined += w->joined.load();
        t.failed += w->failed.load();
        t.lost += w->closed_after_join.load();
    }
    return t;
}

Histogram take_histogram(std::vector<std::unique_ptr<Worker>>& workers) {
    Histogram h;
    for (auto& w : workers) {
        for (int i = 0; i < kBuckets; ++i) {
            const auto n = w->hist[static_cast<std::size_t>(i)].exchange(0, std::memory_order_relaxed);
            h.counts[static_cast<std::size_t>(i)] += n;
            h.total += n;
        }
        h.max = std::max(h.max, static_cast<double>(w->max_us.exchange(0)));
    }
    return h;
}

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Raises the open-file limit to what the connections need; says so when it cannot.
void raise_file_limit(int connections) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = static_cast<rlim_t>(connections) + 256;
    if (limit.rlim_cur >= needed) return;
    rlimit wanted = limit;
    wanted.rlim_cur = needed;
    if (wanted.rlim_max < needed) wanted.rlim_max = needed;
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        wanted.rlim_max = limit.rlim_max;
        wanted.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &wanted);
        getrlimit(RLIMIT_NOFILE, &limit);
        std::cerr << "relay-loadgen: cannot raise the open-file limit to " << needed << " (hard limit "
                  << limit.rlim_max << "); at most about " << limit.rlim_cur << " connections will open\n";
    }
}

std::vector<std::string> read_keys(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) keys.push_back(line);
    if (keys.empty()) usage("no public keys in " + path);
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    Shared shared;
    shared.options = parse_options(argc, argv);
    const Options& o = shared.options;
    raise_file_limit(o.connections);
    shared.keys = read_keys(o.keys_file);
    shared.target.sin_family = AF_INET;
    shared.target.sin_port = htons(o.port);
    if (::inet_pton(AF_INET, o.host.c_str(), &shared.target.sin_addr) != 1) usage("--target takes an IPv4 address");
    // The Sec-WebSocket-Key is fixed: the answer's accept value is not checked.
    shared.upgrade_request = "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: " + o.host + ":" +
                             std::to_string(o.port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    std::mt19937_64 random(std::random_device{}());
    if (shared.options.room_prefix.empty()) {
        // Unique per run, within the relay's room-ID alphabet.
        shared.options.room_prefix = "lg" + std::to_string(random() % 1000000) + "-";
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(o.payload));
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    shared.padding = base64(bytes.data() + 12, bytes.size() - 12);
    shared.iv = base64(bytes.data(), 12);
    shared.room_sizes.assign(static_cast<std::size_t>(o.rooms), 0);
    for (int i = 0; i < o.connections; ++i) ++shared.room_sizes[static_cast<std::size_t>(i % o.rooms)];

    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(static_cast<std::size_t>(o.threads));
    for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(shared, t));
    for (int i = 0; i < o.connections; ++i) {
        Worker& w = *workers[static_cast<std::size_t>(i % o.threads)];
        w.conns.push_back(std::make_unique<Conn>(w, i));
    }

    const std::string relay_pid = std::to_string(o.relay_pid);
    const Memory before = o.relay_pid ? memory_of(o.relay_pid) : Memory{};
    const auto tick_hz = static_cast<double>(sysconf(_SC_CLK_TCK));

    // The workers run until the process ends.
    for (auto& w : workers) std::thread([worker = w.get(), busy = o.busy_poll] { worker->run(busy); }).detach();

    // Connect and join everything.
    const auto connect_start = Clock::now();
    Totals t;
    for (;;) {
        sleep_for(0.05);
        t = totals(workers);
        if (t.joined + t.failed >= static_cast<std::uint64_t>(o.connections)) break;
        if (std::chrono::duration<double>(Clock::now() - connect_start).count() > o.connect_timeout) {
            std::cerr << "relay-loadgen: connecting took longer than " << o.connect_timeout << " s\n";
            break;
        }
    }
    const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
    std::cout << "{\"type\":\"ready\",\"connections\":" << o.connections << ",\"joined\":" << t.joined
              << ",\"failed\":" << t.failed << ",\"seconds\":" << json_number(connect_seconds) << "}" << std::endl;

    int status = 0;
    if (o.mode == "idle") {
        sleep_for(o.idle_settle);
        const Memory after = o.relay_pid ? memory_of(o.relay_pid) : Memory{};
        t = totals(workers);
        std::cout << "{\"type\":\"memory\",\"connections\":" << t.joined - t.lost
                  << ",\"rss_before_kib\":" << before.rss_kib << ",\"rss_after_kib\":" << after.rss_kib
                  << ",\"pss_before_kib\":" << before.pss_kib << ",\"pss_after_kib\":" << after.pss_kib << "}"
                  << std::endl;
        const auto hold_start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - hold_start).count() < o.hold) sleep_for(0.25);
        if (o.hold > 0) {
            t = totals(workers);
            const Memory held = o.relay_pid ? memory_of(o.relay_pid) : Memory{};
            std::cout << "{\"type\":\"hold\",\"seconds\":" << json_number(o.hold) << ",\"joined\":" << t.joined
                      << ",\"lost\":" << t.lost << ",\"held\":" << t.joined - t.lost << ",\"rss_kib\":" << held.rss_kib
                      << "}" << std::endl;
        }
    } else {
        for (auto& w : workers) w->pacing.store(true);
        for (std::size_t step = 0; step < o.rates.size(); ++step) {
            const double rate = o.rates[step];
            for (auto& w : workers) w->rate.store(rate / o.threads);
            sleep_for(o.settle);
            take_histogram(workers);
            const Totals a = totals(workers);
            const auto relay_a = o.relay_pid ? cpu_ticks(relay_pid) : std::nullopt;
            const auto sleeps_a = o.relay_pid ? sleeps_of(relay_pid) : std::nullopt;
            const auto self_a = cpu_ticks("self");
            const auto window_start = Clock::now();
            sleep_for(o.window);
            const Totals b = totals(workers);
            const auto relay_b = o.relay_pid ? cpu_ticks(relay_pid) : std::nullopt;
            const auto sleeps_b = o.relay_pid ? sleeps_of(relay_pid) : std::nullopt;
            const auto self_b = cpu_ticks("self");
            const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
            const Histogram h = take_histogram(workers);
            const double relay_cores =
                relay_a && relay_b ? static_cast<double>(*relay_b - *relay_a) / tick_hz / seconds : kNaN;
            const double relay_sleeps =
                sleeps_a && sleeps_b ? static_cast<double>(*sleeps_b - *sleeps_a) / seconds : kNaN;
            const double self_cores =
                self_a && self_b ? static_cast<double>(*self_b - *self_a) / tick_hz / seconds : kNaN;
            const double delivered = static_cast<double>(b.delivered - a.delivered);
            const double expected = static_cast<double>(b.expected - a.expected);
            const double ratio = expected > 0 ? delivered / expected : 0;
            const double p99 = h.quantile(0.99);
            const bool saturated = ratio < o.saturation_ratio || b.dropped > a.dropped || b.lost > a.lost ||
                                   !(p99 <= o.saturation_p99_ms * 1000);
            std::cout << "{\"type\":\"step\",\"rate\":" << json_number(rate) << ",\"seconds\":" << json_number(seconds)
                      << ",\"sent_per_s\":" << json_number(static_cast<double>(b.sent - a.sent) / seconds)
                      << ",\"expected_per_s\":" << json_number(expected / seconds)
                      << ",\"delivered_per_s\":" << json_number(delivered / seconds)
                      << ",\"delivered_ratio\":" << json_number(ratio) << ",\"p50_us\":" << json_number(h.quantile(0.5))
                      << ",\"p99_us\":" << json_number(h.quantile(0.99)) << ",\"max_us\":" << json_number(h.max)
                      << ",\"relay_cores\":" << json_number(relay_cores)
                      << ",\"relay_sleeps_per_s\":" << json_number(relay_sleeps)
                      << ",\"loadgen_cores\":" << json_number(self_cores)
                      << ",\"dropped_sends\":" << b.dropped - a.dropped << ",\"lost\":" << b.lost
                      << ",\"errors\":" << b.errors << ",\"saturated\":" << (saturated ? "true" : "false") << "}"
                      << std::endl;
            if (saturated && o.stop_when_saturated) break;
        }
        for (auto& w : workers) w->rate.store(0);
    }

    t = totals(workers);
    std::cout << "{\"type\":\"done\",\"sent\":" << t.sent << ",\"delivered\":" << t.delivered << ",\"lost\":" << t.lost
              << ",\"errors\":" << t.errors << "}" << std::endl;
    // Sockets close with the process; a graceful per-connection close adds
    // nothing to the figures.
    std::cout.flush();
    std::_Exit(status);
}
