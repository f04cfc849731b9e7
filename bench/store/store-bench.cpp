// The SQLite store alone, without sockets: appends offered at a fixed rate
// to rooms at their history limit, each timed from the call to its
// completion on an event loop, so the store's own share of a delivery's
// latency shows apart from the relay's. A tool that prints figures, not a
// test.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sqlite_store.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using kelvarin::relay::AppendOutcome;
using kelvarin::relay::NewMessage;
using kelvarin::relay::RoomRecord;
using kelvarin::relay::SqliteStore;

// CPU time of the whole process (the store's threads and the loop).
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // User and system time are added, so work done in the kernel, such as file writes, counts too.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double quantile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}
}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::strtod(argv[1], nullptr) : 20000;  // appends/s
    const int seconds = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 10;
    const int rooms = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 100;
    constexpr std::size_t kKeep = 256;
    // The process id keeps runs going on at the same time out of each other's directories.
    const auto dir = std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(::getpid()));
    std::vector<double> latencies_ms;
    std::size_t failed = 0;
    {
        // The inner block destroys the store before its directory is removed at the end.
        SqliteStore store(dir);
        for (int r = 0; r < rooms; ++r) store.create_room("room-" + std::to_string(r), RoomRecord{}, 1);
        auto message =
            std::make_shared<NewMessage>(NewMessage{"sender", "Name", std::string(128, 'A'), std::string(16, 'B'), 1});
        boost::asio::io_context loop(1);
        // Rooms filled to their limit first: the steady state trims on every append.
        for (int r = 0; r < rooms; ++r)
            for (std::size_t i = 0; i < kKeep; ++i) store.append_and_wait("room-" + std::to_string(r), *message, kKeep);
        // With the defaults, 20000/s for 10 s gives 200000 appends.
        const auto total = static_cast<std::size_t>(rate * seconds);
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        std::size_t sent = 0;
        boost::asio::steady_timer tick(loop);
        // A named std::function, so that the timer handler can call it again. It captures locals
        // by reference, which holds because they outlive loop.run().
        std::function<void()> send = [&] {
            // The number due follows from elapsed time, not from completions: 10 ms in at 20000/s,
            // 200 are due. A late tick therefore offers the whole backlog at once, and a slow
            // store does not lower the offered rate.
            const auto due =
                static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
            for (; sent < std::min(due, total); ++sent) {
                // Captured by value below, since each completion needs its own start time, while
                // the counters are shared by reference.
                const auto at = Clock::now();
                store.append_message(
                    "room-" + std::to_string(sent % static_cast<std::size_t>(rooms)), message, kKeep,
                    loop.get_executor(), [&, at](const AppendOutcome& outcome) {
                        // A failed append still adds a latency, so the percentiles and the
                        // completed rate include failures.
                        if (!std::holds_alternative<kelvarin::relay::AppendResult>(outcome)) ++failed;
                        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
                    });
            }
            // Not arming the timer again lets the loop run out of work once the last appends are
            // done.
            if (sent >= total) return;
            // At the default rate about 4 appends fall due in each 200 µs wait.
            tick.expires_after(std::chrono::microseconds(200));
            tick.async_wait([&](auto) { send(); });
        };
        boost::asio::post(loop, send);
        loop.run();
        // Measured after the loop has ended, so the time spent on completions after the last offer
        // lowers the completed rate.
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = process_cpu_seconds() - cpu_start;
        std::printf(
            "store: %zu appends offered at %.0f/s to %d rooms at their %zu-message limit: %.0f/s completed, "
            "%zu failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms; CPU %.1f us per append (%.2f cores)\n",
            total, rate, rooms, kKeep, static_cast<double>(latencies_ms.size()) / took, failed,
            quantile(latencies_ms, 0.5), quantile(latencies_ms, 0.99),
            *std::max_element(latencies_ms.begin(), latencies_ms.end()), cpu * 1e6 / static_cast<double>(total),
            cpu / took);
    }
    // The error_code overload keeps a failed clean-up from throwing after the figures are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
