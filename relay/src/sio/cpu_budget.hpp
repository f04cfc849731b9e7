#pragma once
// How many CPUs this process may keep busy: the CPUs of its affinity mask,
// capped by the CPU quota of its control group (what a container or a
// systemd CPUQuota= grants), rounded up. The default thread count: a loop
// more than the CPUs the process may use only adds hand-offs and wake-ups.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvarin::sio {

unsigned usable_cpus();

// The parts, for tests: `proc_self_cgroup` is the text of /proc/self/cgroup,
// `cgroup_root` where the hierarchies are mounted (/sys/fs/cgroup).
unsigned usable_cpus(unsigned affinity_cpus, std::string_view proc_self_cgroup,
                     const std::filesystem::path& cgroup_root);
// CPUs granted by a cgroup v2 `cpu.max` ("max 100000", "150000 100000");
// none when unlimited or unreadable.
std::optional<double> quota_from_cpu_max(std::string_view text);
// The same from cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`.
std::optional<double> quota_from_cfs(std::string_view quota_us, std::string_view period_us);

}  // namespace kelvarin::sio
