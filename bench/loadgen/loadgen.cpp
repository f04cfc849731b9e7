// relay-loadgen: a many-connection Socket.IO load generator for the relay
// benchmark. It speaks Engine.IO v4 / Socket.IO v5 over raw WebSockets
// (no polling, no client library), so the cost per message stays far below
// the server's: one frame parse and a short substring search per delivery.
//
// Each connection joins room (index % rooms). In traffic mode the workers
// send chat messages at a total rate, stepping through --rates; the first 12
// bytes of every ciphertext carry the send time (monotonic ns), so every
// receiver measures the relay's delivery latency on the same clock.
//
// Results are JSON lines on stdout; progress and problems go to stderr.
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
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
    // Worker threads spin on their io_context instead of sleeping in epoll:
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

// ---------------------------------------------------------------- connections

struct Shared;
struct Worker;

class Conn : public std::enable_shared_from_this<Conn> {
public:
    enum class State { connecting, opening, joining, joined, closed };

    Conn(Worker& worker, int index) : worker_(worker), index_(index), ws_(worker_io()) {}

    void start();
    bool joined() const { return state_ == State::joined; }
    void send(std::string message);
    int room() const;

private:
    asio::io_context& worker_io();
    void read();
    void on_message(std::string_view text);
    void write_next();
    void finish_start(bool ok);
    void fail(const char* what, const beast::error_code& ec);

    Worker& worker_;
    int index_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;
    bool writing_ = false;
    bool start_reported_ = false;
    State state_ = State::connecting;
};

struct Worker {
    Shared& shared;
    int id;
    asio::io_context io{1};
    asio::steady_timer tick{io};
    std::vector<std::shared_ptr<Conn>> conns;
    std::size_t next_start = 0;
    int in_flight = 0;
    std::size_t next_sender = 0;
    // Pacing state, owned by the worker thread.
    double paced_rate = 0;
    Clock::time_point pace_start{};
    std::uint64_t paced = 0;

    // Read by the control thread.
    std::atomic<double> rate{0};
    std::atomic<std::uint64_t> sent{0}, expected{0}, delivered{0}, dropped_sends{0}, errors{0};
    std::atomic<std::uint64_t> joined{0}, failed{0}, closed_after_join{0}, other_events{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> hist{};
    std::atomic<std::uint64_t> max_us{0};

    Worker(Shared& s, int i) : shared(s), id(i) {}
    void start_connections();
    void on_started();
    void pace();
    void send_one(std::uint64_t ns);
};

struct Shared {
    Options options;
    tcp::endpoint target;
    std::vector<std::string> keys;
    std::vector<int> room_sizes;
    std::string iv;
    std::string padding;  // Base64 of the ciphertext after the 12-byte header
    std::string host_header;
};

asio::io_context& Conn::worker_io() { return worker_.io; }

int Conn::room() const { return index_ % worker_.shared.options.rooms; }

void Conn::start() {
    auto self = shared_from_this();
    const Shared& s = worker_.shared;
    auto& socket = ws_.next_layer();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    socket.set_option(tcp::no_delay(true), ec);
    if (s.options.sources > 0) {
        // Leave the port choice to connect(), so every source address can
        // reuse the whole ephemeral range against the one target.
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        const auto last = static_cast<unsigned>(2 + index_ % s.options.sources);
        socket.bind(tcp::endpoint(asio::ip::address_v4((127u << 24) | last), 0), ec);
        if (ec) return fail("bind", ec);
    }
    socket.async_connect(s.target, [this, self](const beast::error_code& connect_error) {
        if (connect_error) return fail("connect", connect_error);
        ws_.secure_prng(false);
        ws_.auto_fragment(false);
        ws_.read_message_max(1 << 22);
        ws_.async_handshake(worker_.shared.host_header, "/socket.io/?EIO=4&transport=websocket",
                            [this, self](const beast::error_code& handshake_error) {
                                if (handshake_error) return fail("handshake", handshake_error);
                                state_ = State::opening;
                                read();
                            });
    });
}

void Conn::read() {
    ws_.async_read(buffer_, [this, self = shared_from_this()](const beast::error_code& ec, std::size_t) {
        if (ec) return fail("read", ec);
        const auto data = buffer_.cdata();
        on_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer_.consume(buffer_.size());
        if (state_ != State::closed) read();
    });
}

void Conn::on_message(std::string_view text) {
    if (text.empty()) return;
    switch (text[0]) {
        case '2':  // Engine.IO ping
            send("3");
            return;
        case '0':  // Engine.IO open: join the main namespace
            send("40");
            return;
        case '1': return fail("engine close", {});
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
    if (text[1] == '4') return fail("connect refused", {});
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
        const std::uint64_t now = now_ns();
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

void Conn::send(std::string message) {
    if (state_ == State::closed) return;
    if (out_.size() >= static_cast<std::size_t>(worker_.shared.options.max_queue)) {
        worker_.dropped_sends.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    out_.push_back(std::move(message));
    if (!writing_) write_next();
}

void Conn::write_next() {
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()),
                    [this, self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        if (ec) return fail("write", ec);
                        out_.pop_front();
                        if (out_.empty() || state_ == State::closed)
                            writing_ = false;
                        else
                            write_next();
                    });
}

void Conn::finish_start(bool ok) {
    if (start_reported_) return;
    start_reported_ = true;
    (ok ? worker_.joined : worker_.failed).fetch_add(1, std::memory_order_relaxed);
    worker_.on_started();
    if (!ok) {
        state_ = State::closed;
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
    }
}

void Conn::fail(const char* what, const beast::error_code& ec) {
    if (state_ == State::closed) return;
    const bool was_joined = state_ == State::joined;
    state_ = State::closed;
    if (was_joined) {
        if (worker_.closed_after_join.fetch_add(1, std::memory_order_relaxed) < 5)
            std::cerr << "relay-loadgen: connection lost (" << what << ": " << ec.message() << ")\n";
    } else if (worker_.failed.load(std::memory_order_relaxed) < 5) {
        std::cerr << "relay-loadgen: connection failed (" << what << ": " << ec.message() << ")\n";
    }
    if (!start_reported_) finish_start(false);
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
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
    // Start the next one from a fresh handler, not inside this connection's.
    asio::post(io, [this] { start_connections(); });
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
        c.send(std::move(message));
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
    tick.expires_after(std::chrono::microseconds(500));
    tick.async_wait([this](const beast::error_code& ec) {
        if (!ec) pace();
    });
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
    shared.target = tcp::endpoint(asio::ip::make_address(o.host), o.port);
    shared.host_header = o.host + ":" + std::to_string(o.port);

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
        w.conns.push_back(std::make_shared<Conn>(w, i));
    }

    const std::string relay_pid = std::to_string(o.relay_pid);
    const Memory before = o.relay_pid ? memory_of(o.relay_pid) : Memory{};
    const auto tick_hz = static_cast<double>(sysconf(_SC_CLK_TCK));

    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& w : workers) {
        guards.push_back(asio::make_work_guard(w->io));
        Worker* worker = w.get();
        asio::post(w->io, [worker] { worker->start_connections(); });
        threads.emplace_back([worker, busy = o.busy_poll] {
            if (!busy) return static_cast<void>(worker->io.run());
            while (!worker->io.stopped()) worker->io.poll();
        });
    }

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
        for (auto& w : workers) {
            Worker* worker = w.get();
            asio::post(w->io, [worker] { worker->pace(); });
        }
        for (std::size_t step = 0; step < o.rates.size(); ++step) {
            const double rate = o.rates[step];
            for (auto& w : workers) w->rate.store(rate / o.threads);
            sleep_for(o.settle);
            take_histogram(workers);
            const Totals a = totals(workers);
            const auto relay_a = o.relay_pid ? cpu_ticks(relay_pid) : std::nullopt;
            const auto self_a = cpu_ticks("self");
            const auto window_start = Clock::now();
            sleep_for(o.window);
            const Totals b = totals(workers);
            const auto relay_b = o.relay_pid ? cpu_ticks(relay_pid) : std::nullopt;
            const auto self_b = cpu_ticks("self");
            const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
            const Histogram h = take_histogram(workers);
            const double relay_cores =
                relay_a && relay_b ? static_cast<double>(*relay_b - *relay_a) / tick_hz / seconds : kNaN;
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
