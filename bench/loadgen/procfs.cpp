/*
 * Reads a process's figures from Linux's /proc afresh on each call and keeps no state. Ticks and
 * sleeps are running totals, so a rate needs the difference of two readings, while memory is a
 * snapshot.
 */
#include "procfs.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace loadgen {

// CPU ticks (user + system) of a process, from /proc/PID/stat.
std::optional<std::uint64_t> cpu_ticks(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may itself hold spaces or ')', so fields are counted from
    // the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        // Counting starts at field 3, the state, so index 11 is field 14 (utime) and index 12 is
        // stime.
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

// An unreadable file or absent line leaves -1 in place.
Memory memory_of(int pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0) m.rss_kib = std::stol(line.substr(4));
        if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::stol(line.substr(4));
    }
    return m;
}

}  // namespace loadgen
