// loopback-floor: what a bare loopback TCP write costs on this machine, the
// floor under the relay's cost per delivery. One sender thread writes small
// frames round-robin over N connected sockets at a paced rate (or flat out),
// `--frames-per-send` frames in each send(); receiver threads read the other
// ends, sleeping in epoll as real clients do (or busy-polling, labelled).
// The sender's own CPU time per send is the figure: on loopback it includes
// the receiver's TCP input and its wake-up, which the kernel runs inline in
// the sender's send(), exactly as it does for the relay.
//
// A tool that prints figures (JSON lines on stdout), not a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An empty CPU list leaves the thread wherever the scheduler puts it. Each entry of rates becomes
// one measured step and one line of output.
struct Options {
    int connections = 1000;
    int receivers = 3;
    int frame_bytes = 200;  // about one relayed chat event with its framing
    int frames_per_send = 1;
    std::vector<double> rates{0};  // sends/s; 0: as fast as one thread can
    double seconds = 3;
    bool busy_poll = false;
    std::vector<int> sender_cpus;
    std::vector<int> receiver_cpus;
};

// Reads errno, so it has to be called straight after the call that failed, before anything else
// can overwrite it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "loopback-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Turns "0,2-4" into 0, 2, 3, 4. Empty text gives an empty list, which pin() takes as no pinning,
// and a trailing comma is tolerated because the loop ends once `at` reaches the end of the text.
std::vector<int> cpu_list(const std::string& text) {
    std::vector<int> cpus;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::size_t dash = part.find('-');
        const int from = std::stoi(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
        for (int c = from; c <= to; ++c) cpus.push_back(c);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return cpus;
}

// Unlike cpu_list, the loop also runs when `at` equals the length, so empty text or a trailing
// comma reaches std::stod("") and throws. The result therefore has at least one element, which
// main relies on when it takes rates.front().
std::vector<double> number_list(const std::string& text) {
    std::vector<double> values;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = text.find(',', at);
        values.push_back(std::stod(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return values;
}

// Reports bad input by throwing: the std::stoi and std::stod failures and the explicit throws all
// derive from std::exception, and main turns them into the usage text and status 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and moves it on, so the loop does not read a flag's value as the
        // next flag.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--connections")
            o.connections = std::stoi(value());
        else if (arg == "--receivers")
            o.receivers = std::stoi(value());
        else if (arg == "--frame-bytes")
            o.frame_bytes = std::stoi(value());
        else if (arg == "--frames-per-send")
            o.frames_per_send = std::stoi(value());
        else if (arg == "--rates")
            o.rates = number_list(value());
        else if (arg == "--seconds")
            o.seconds = std::stod(value());
        else if (arg == "--busy-poll")
            o.busy_poll = true;
        else if (arg == "--sender-cpus")
            o.sender_cpus = cpu_list(value());
        else if (arg == "--receiver-cpus")
            o.receiver_cpus = cpu_list(value());
        else
            throw std::invalid_argument("unknown argument " + arg);
    }
    // Later code divides by these counts: send_for takes an index modulo the number of pairs, and
    // main steps through the pairs by the number of receivers.
    if (o.connections < 1 || o.receivers < 1 || o.frame_bytes < 1 || o.frames_per_send < 1 || o.seconds <= 0)
        throw std::invalid_argument("counts, sizes and --seconds must be positive");
    return o;
}

// Restricts the calling thread only (pid 0), so each thread has to call it for itself.
void pin(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(static_cast<std::size_t>(c), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
}

// Covers the calling thread alone; nobody can read another thread's figure through it, which is
// why receivers publish their own.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
}

// Connected pairs over 127.0.0.1: the accepted end writes, as a server does.
struct Pair {
    // Plain descriptors without an owner: main closes both ends, after the receivers have been
    // joined.
    int writer;
    int reader;
};

// Makes the pairs one at a time, so each accept() returns the other end of the connect() just
// before it. Any failure ends the program.
std::vector<Pair> connect_pairs(int count) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (listen(listener, 4096) != 0) fail("listen");
    socklen_t length = sizeof address;
    // The bind left the port at 0, so the kernel chose one; this writes it back into `address`,
    // which the connects below use.
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    std::vector<Pair> pairs;
    for (int i = 0; i < count; ++i) {
        const int reader = socket(AF_INET, SOCK_STREAM, 0);
        if (reader < 0) fail("socket");
        // Completes before accept() is called, because the kernel finishes the handshake for a
        // listening socket and queues the connection in its backlog.
        if (connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
        const int writer = accept(listener, nullptr, nullptr);
        if (writer < 0) fail("accept");
        const int one = 1;
        // Turns off Nagle's algorithm, which would otherwise hold back small frames while earlier
        // data is unacknowledged and merge them.
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Only now that the pair is connected: on a non-blocking socket connect() would return
        // EINPROGRESS, which counts as a failure above.
        set_nonblocking(writer);
        set_nonblocking(reader);
        pairs.push_back({writer, reader});
    }
    close(listener);
    return pairs;
}

// Body of one receiver thread. It drains its own sockets until `stop` is set and publishes running
// totals, not per-step figures, so main subtracts two readings to get the CPU time of a step.
void receive(const std::vector<int>& fds, const Options& o, const std::atomic<bool>& stop,
             std::atomic<double>& cpu_seconds, std::atomic<long long>& bytes) {
    pin(o.receiver_cpus);
    const int ep = epoll_create1(0);
    if (ep < 0) fail("epoll_create1");
    for (const int fd : fds) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
    }
    std::vector<char> buffer(1 << 16);
    std::vector<epoll_event> ready(256);
    long long got = 0;
    // Relaxed order is enough, as the flag hands over no other data and main reads the byte totals
    // only after join().
    while (!stop.load(std::memory_order_relaxed)) {
        // A bounded sleep, so the stop is seen even when nothing arrives.
        const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), o.busy_poll ? 0 : 100);
        // An interrupted wait returns -1, which skips this loop and goes back to waiting.
        for (int i = 0; i < n; ++i)
            for (;;) {
                const ssize_t r = recv(ready[static_cast<std::size_t>(i)].data.fd, buffer.data(), buffer.size(), 0);
                // Ends the drain on an empty socket (EAGAIN), on a closed peer and on an error
                // alike.
                if (r <= 0) break;
                got += r;
            }
        // Stored after every wait, even one that timed out, so while sleeping in epoll the value
        // main sees is about 100 ms old at most.
        cpu_seconds.store(thread_cpu_seconds(), std::memory_order_relaxed);
        bytes.store(got, std::memory_order_relaxed);
    }
    close(ep);
}

struct Step {
    long long sends = 0;
    long long refused = 0;  // EAGAIN: that receiver's socket was full
    double seconds = 0;
    double sender_cpu = 0;
};

// Sends at `rate` (0: flat out) for `seconds`, round-robin over the writers.
Step send_for(const std::vector<Pair>& pairs, const std::string& payload, double rate, double seconds) {
    Step step;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    // Each call starts again from the first pair.
    std::size_t next = 0;
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) break;
        long long due = 1;
        if (rate > 0) {
            // Sends owed by now, less the attempts made. At 1000 sends/s, 2.5 ms after the start,
            // 2 are owed; with one attempt behind it, 1 is due. Refused sends count as attempts,
            // so they are not retried, and a late wake-up is made good by a burst.
            due = static_cast<long long>(std::chrono::duration<double>(now - start).count() * rate) -
                  (step.sends + step.refused);
            if (due <= 0) {
                // Asleep until the next send is due, as a server waits for work.
                const auto wake = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(step.sends + step.refused + 1) / rate));
                // After 2 attempts at 1000 sends/s this wakes at 3 ms. A wake time past the end is
                // harmless, since the clock check at the top then leaves the loop before another
                // send.
                std::this_thread::sleep_until(wake);
                continue;
            }
        }
        for (; due > 0; --due) {
            const int fd = pairs[next].writer;
            next = (next + 1) % pairs.size();
            if (send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(payload.size()))
                ++step.sends;
            else
                ++step.refused;
        }
    }
    // Measured instead of copied from the argument, because the last batch or sleep can run past
    // the planned end.
    step.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    step.sender_cpu = thread_cpu_seconds() - cpu_start;
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "loopback-floor: %s\nusage: loopback-floor [--connections N] [--receivers K] [--frame-bytes B]\n"
                     "  [--frames-per-send F] [--rates R1,R2,... (sends/s, 0 = flat out)] [--seconds S]\n"
                     "  [--busy-poll] [--sender-cpus LIST] [--receiver-cpus LIST]\n",
                     e.what());
        return 2;
    }
    const auto pairs = connect_pairs(o.connections);
    std::atomic<bool> stop{false};
    // Sized once and never resized: atomics cannot be moved, and the threads keep references to
    // the elements.
    std::vector<std::atomic<double>> receiver_cpu(static_cast<std::size_t>(o.receivers));
    std::vector<std::atomic<long long>> received(static_cast<std::size_t>(o.receivers));
    std::vector<std::thread> receivers;
    for (int r = 0; r < o.receivers; ++r) {
        std::vector<int> fds;
        // Deals the pairs out in strides: with 10 pairs and 3 receivers, the first reads pairs 0,
        // 3, 6 and 9. A receiver beyond the number of pairs gets an empty list and merely waits.
        for (std::size_t i = static_cast<std::size_t>(r); i < pairs.size(); i += static_cast<std::size_t>(o.receivers))
            fds.push_back(pairs[i].reader);
        // The thread takes its own copy of fds, which goes out of scope here; what is passed by
        // reference lives in main until after the join.
        receivers.emplace_back(receive, fds, std::cref(o), std::cref(stop),
                               std::ref(receiver_cpu[static_cast<std::size_t>(r)]),
                               std::ref(received[static_cast<std::size_t>(r)]));
    }
    // Must come after the receivers are started, since a new thread inherits its creator's CPU
    // mask and unpinned receivers would end up on the sender's CPUs.
    pin(o.sender_cpus);
    const std::string payload(static_cast<std::size_t>(o.frame_bytes * o.frames_per_send), 'x');
    send_for(pairs, payload, o.rates.front(), 0.5);  // warm-up: connections out of slow start, caches filled
    for (const double rate : o.rates) {
        double receivers_before = 0;
        // Baseline for this step, as the counters already hold the warm-up and earlier steps.
        for (auto& c : receiver_cpu) receivers_before += c.load();
        const Step s = send_for(pairs, payload, rate, o.seconds);
        double receivers_after = 0;
        for (auto& c : receiver_cpu) receivers_after += c.load();
        // A step in which no send succeeded reports 0 and avoids a division by zero. For example,
        // 1.5 s of CPU over 300,000 sends is 5 us per send, or 1.25 us per frame at 4 frames per
        // send.
        const double per_send_us = s.sends ? s.sender_cpu * 1e6 / static_cast<double>(s.sends) : 0;
        std::printf(
            "{\"type\":\"floor\",\"rate\":%.0f,\"connections\":%d,\"frames_per_send\":%d,\"frame_bytes\":%d,"
            "\"busy_poll\":%s,\"sends_per_s\":%.0f,\"refused\":%lld,\"sender_cores\":%.3f,\"sender_us_per_send\":%.2f,"
            "\"sender_us_per_frame\":%.3f,\"receiver_cores\":%.3f}\n",
            rate, o.connections, o.frames_per_send, o.frame_bytes, o.busy_poll ? "true" : "false",
            static_cast<double>(s.sends) / s.seconds, s.refused, s.sender_cpu / s.seconds, per_send_us,
            per_send_us / o.frames_per_send, (receivers_after - receivers_before) / s.seconds);
        std::fflush(stdout);
    }
    stop = true;
    // Joining first makes the byte totals final and ensures no receiver still uses a descriptor
    // when it is closed.
    for (auto& t : receivers) t.join();
    long long total = 0;
    for (auto& b : received) total += b.load();
    for (const auto& p : pairs) close(p.writer), close(p.reader);
    std::fprintf(stderr, "loopback-floor: %lld bytes received\n", total);
}
