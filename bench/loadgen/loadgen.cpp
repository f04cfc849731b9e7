// relay-loadgen: a many-connection Socket.IO load generator for the relay
// benchmark. It speaks Engine.IO v4 / Socket.IO v5 over raw WebSockets
// (no polling, no client library, its own framing on plain sockets and an
// epoll loop per thread), so the cost per message stays far below the
// server's: one read per socket for every frame waiting there, then a frame
// parse and a short substring search per delivery.
//
// Each connection joins room (index % rooms). In traffic mode the workers
// send chat messages at a total rate, stepping through --rates; the first 12
// bytes of every ciphertext carry the send time (monotonic ns), so every
// receiver measures the relay's delivery latency on the same clock.
//
// Results are JSON lines on stdout (report.hpp); progress and problems go to
// stderr. The clients and their loops are in clients.hpp, the command line
// in options.hpp.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "codec/base64.hpp"
#include "latency.hpp"
#include "options.hpp"
#include "procfs.hpp"
#include "report.hpp"

namespace loadgen {
namespace {

using Workers = std::vector<std::unique_ptr<Worker>>;

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

// Everything the workers share: the target, the upgrade request, the
// messages' ingredients and each room's size.
void prepare(Shared& shared) {
    const Options& o = shared.options;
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
    std::string bytes(static_cast<std::size_t>(o.payload), '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const std::string_view view(bytes);
    shared.padding = kelvarin::codec::base64_encode(view.substr(12));
    shared.iv = kelvarin::codec::base64_encode(view.substr(0, 12));
    shared.room_sizes.assign(static_cast<std::size_t>(o.rooms), 0);
    for (int i = 0; i < o.connections; ++i) ++shared.room_sizes[static_cast<std::size_t>(i % o.rooms)];
}

// Waits until every connection has joined or failed (or the connect timeout
// has passed), and says so.
Totals connect_all(const Workers& workers, const Options& o) {
    const auto start = Clock::now();
    Totals t;
    for (;;) {
        sleep_for(0.05);
        t = totals(workers);
        if (t.joined + t.failed >= static_cast<std::uint64_t>(o.connections)) break;
        if (seconds_since(start) > o.connect_timeout) {
            std::cerr << "relay-loadgen: connecting took longer than " << o.connect_timeout << " s\n";
            break;
        }
    }
    report_ready(o.connections, t, seconds_since(start));
    return t;
}

// Idle mode: the relay's memory before the connections and once they have
// settled, then the connections held for --hold seconds.
void run_idle(const Workers& workers, const Options& o, const Memory& before) {
    const auto memory = [&] { return o.relay_pid ? memory_of(o.relay_pid) : Memory{}; };
    sleep_for(o.idle_settle);
    const Memory after = memory();
    report_memory(totals(workers), before, after);
    const auto hold_start = Clock::now();
    while (seconds_since(hold_start) < o.hold) sleep_for(0.25);
    if (o.hold > 0) {
        const Totals t = totals(workers);
        report_hold(o.hold, t, memory());
    }
}

// The counters and CPU times a step's window is measured between.
struct Reading {
    Totals totals;
    std::optional<std::uint64_t> relay_ticks, relay_sleeps, self_ticks;
    Clock::time_point at;
};

// One step's figures over the window from `a` to `b`, with the latencies
// `h` of that window.
Step step_between(double rate, const Reading& a, const Reading& b, const Histogram& h, const Options& o) {
    const auto tick_hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    // Per second of the window, from two readings that may be missing.
    const auto per_second = [&](const auto& from, const auto& to, double unit) {
        return from && to ? static_cast<double>(*to - *from) / unit / seconds : kNaN;
    };
    const double delivered = static_cast<double>(b.totals.delivered - a.totals.delivered);
    const double expected = static_cast<double>(b.totals.expected - a.totals.expected);
    Step s;
    s.rate = rate;
    s.seconds = seconds;
    s.sent_per_s = static_cast<double>(b.totals.sent - a.totals.sent) / seconds;
    s.expected_per_s = expected / seconds;
    s.delivered_per_s = delivered / seconds;
    s.delivered_ratio = expected > 0 ? delivered / expected : 0;
    s.p50_us = h.quantile(0.5);
    s.p99_us = h.quantile(0.99);
    s.max_us = h.max;
    s.relay_cores = per_second(a.relay_ticks, b.relay_ticks, tick_hz);
    s.relay_sleeps_per_s = per_second(a.relay_sleeps, b.relay_sleeps, 1);
    s.loadgen_cores = per_second(a.self_ticks, b.self_ticks, tick_hz);
    s.dropped_sends = b.totals.dropped - a.totals.dropped;
    s.lost = b.totals.lost;
    s.errors = b.totals.errors;
    s.saturated = s.delivered_ratio < o.saturation_ratio || s.dropped_sends > 0 || b.totals.lost > a.totals.lost ||
                  !(s.p99_us <= o.saturation_p99_ms * 1000);
    return s;
}

// Traffic mode: each rate of --rates settles, then is measured over the
// window: deliveries, latency, and the CPU of the relay and of this process.
// Stops after the first saturated step unless --no-stop.
void run_traffic(Workers& workers, const Options& o) {
    const std::string relay_pid = std::to_string(o.relay_pid);
    const auto read = [&] {
        Reading r;
        r.totals = totals(workers);
        if (o.relay_pid) {
            r.relay_ticks = cpu_ticks(relay_pid);
            r.relay_sleeps = sleeps_of(relay_pid);
        }
        r.self_ticks = cpu_ticks("self");
        r.at = Clock::now();
        return r;
    };
    for (auto& w : workers) w->pacing.store(true);
    for (const double rate : o.rates) {
        for (auto& w : workers) w->rate.store(rate / o.threads);
        sleep_for(o.settle);
        take_histogram(workers);
        const Reading a = read();
        sleep_for(o.window);
        const Reading b = read();
        const Step s = step_between(rate, a, b, take_histogram(workers), o);
        report_step(s);
        if (s.saturated && o.stop_when_saturated) break;
    }
    for (auto& w : workers) w->rate.store(0);
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
    using namespace loadgen;
    Shared shared;
    shared.options = parse_options(argc, argv);
    const Options& o = shared.options;
    raise_file_limit(o.connections);
    prepare(shared);

    Workers workers;
    workers.reserve(static_cast<std::size_t>(o.threads));
    for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(shared, t));
    for (int i = 0; i < o.connections; ++i) {
        Worker& w = *workers[static_cast<std::size_t>(i % o.threads)];
        w.conns.push_back(std::make_unique<Conn>(w, i));
    }

    const Memory before = o.relay_pid ? memory_of(o.relay_pid) : Memory{};
    // The workers run until the process ends.
    for (auto& w : workers) std::thread([worker = w.get(), busy = o.busy_poll] { worker->run(busy); }).detach();

    connect_all(workers, o);
    if (o.mode == "idle")
        run_idle(workers, o, before);
    else
        run_traffic(workers, o);

    report_done(totals(workers));
    // Sockets close with the process; a graceful per-connection close adds
    // nothing to the figures.
    std::cout.flush();
    std::_Exit(0);
}
