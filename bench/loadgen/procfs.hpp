#pragma once
// What /proc says of the relay under load and of this process.
#include <cstdint>
#include <optional>
#include <string>

namespace loadgen {

// CPU ticks (user + system) of a process ("self" for this one).
std::optional<std::uint64_t> cpu_ticks(const std::string& pid);

// Times the threads of a process went to sleep (and so were woken again).
std::optional<std::uint64_t> sleeps_of(const std::string& pid);

// A process's resident and proportional set sizes; -1 where unknown.
struct Memory {
    long rss_kib = -1;
    long pss_kib = -1;
};

Memory memory_of(int pid);

}  // namespace loadgen
