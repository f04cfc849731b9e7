/*
 * Combines the process's affinity mask with the CPU quotas of its control groups into one count of
 * at least 1. The overload without parameters gathers the system's values and passes them to the
 * other, which goes through the cgroup lines, climbs from each relevant group to the root and
 * keeps the tightest quota. A file that cannot be read or sets no limit adds no cap, so the
 * affinity count then stands.
 */
#include "cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin::sio {
namespace {

namespace fs = std::filesystem;

// Trailing newlines are dropped because the kernel ends these files with one. The rest must be a
// whole integer; a negative one parses, and the callers turn it away.
std::optional<double> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<double>(value);
}

std::optional<std::string> read(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each directory from the process's own group up to the hierarchy's root:
// a parent's limit binds its children too.
std::vector<fs::path> groups_upwards(const fs::path& mount, std::string_view group) {
    std::vector<fs::path> dirs;
    // The leading slash has to go: joining an absolute path would replace the mount instead of
    // extending it. "/a/b" yields mount/a/b, mount/a and the mount itself.
    fs::path relative = fs::path(std::string(group)).relative_path();
    for (;;) {
        dirs.push_back(mount / relative);
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return dirs;
}

// An empty value means no limit, not zero, so the other side wins.
std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<double> quota_from_cpu_max(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = number(text.substr(0, space));  // "max" is no number: unlimited
    const auto period = number(text.substr(space + 1));
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // "150000 100000" gives 1.5 CPUs.
    return *quota / *period;
}

std::optional<double> quota_from_cfs(std::string_view quota_us, std::string_view period_us) {
    const auto quota = number(quota_us);  // -1: unlimited
    const auto period = number(period_us);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return *quota / *period;
}

unsigned usable_cpus(unsigned affinity_cpus, std::string_view proc_self_cgroup, const fs::path& cgroup_root) {
    std::optional<double> quota;
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string line;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // If the first colon is missing, first + 1 wraps to 0 and the second search fails too, so
        // such a line is skipped.
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Only the first two colons separate fields, so a path containing colons stays whole. The
        // view points into line and is good until the next getline.
        const std::string_view group = std::string_view(line).substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const auto& dir : groups_upwards(cgroup_root, group))
                if (const auto text = read(dir / "cpu.max")) quota = tighter(quota, quota_from_cpu_max(*text));
            continue;
        }
        std::vector<std::string> names;
        std::istringstream split(controllers);
        for (std::string name; std::getline(split, name, ',');) names.push_back(name);
        // Names are compared whole, so "cpuset" or "cpuacct" alone does not count as "cpu".
        if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
        // Mounted as "cpu", or jointly as "cpu,cpuacct" (with "cpu" a link to it).
        for (const fs::path& mount : {cgroup_root / "cpu", cgroup_root / controllers}) {
            if (!fs::exists(mount)) continue;
            for (const auto& dir : groups_upwards(mount, group)) {
                const auto q = read(dir / "cpu.cfs_quota_us");
                const auto p = read(dir / "cpu.cfs_period_us");
                if (q && p) quota = tighter(quota, quota_from_cfs(*q, *p));
            }
            // The first mount that exists is enough, since the second would normally show the same
            // hierarchy again.
            break;
        }
    }
    unsigned cpus = std::max(1u, affinity_cpus);
    // A quota of 1.5 rounds up to 2 and one of 0.2 to 1. The small subtraction keeps a quotient a
    // hair above a whole number from adding a CPU.
    if (quota) cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(*quota - 1e-9))));
    return cpus;
}

unsigned usable_cpus() {
    unsigned affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = static_cast<unsigned>(CPU_COUNT(&set));
    // Used when the affinity call fails; hardware_concurrency may itself return 0 for unknown,
    // hence the floor of 1.
    if (affinity == 0) affinity = std::max(1u, std::thread::hardware_concurrency());
    return usable_cpus(affinity, read("/proc/self/cgroup").value_or(""), "/sys/fs/cgroup");
}

}  // namespace kelvarin::sio
