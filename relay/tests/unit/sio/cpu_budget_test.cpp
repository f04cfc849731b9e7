// The default thread count: the affinity mask capped by the cgroup's CPU
// quota, read from a fake cgroup tree as the kernel lays it out.
#include "sio/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace kelvarin::sio {
namespace {

namespace fs = std::filesystem;

class CgroupTree {
public:
    // The process id and a random number keep test processes running side by side out of each
    // other's directories.
    CgroupTree()
        : root_(fs::temp_directory_path() /
                ("kelvarin-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(root_);
    }
    ~CgroupTree() {
        // The overload with an error code does not throw, which a destructor must not do; a failed
        // removal just leaves the directory behind.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Not copyable or movable, because each object removes its directory and a second owner would
    // delete it too early.
    CgroupTree(const CgroupTree&) = delete;
    CgroupTree& operator=(const CgroupTree&) = delete;
    CgroupTree(CgroupTree&&) = delete;
    CgroupTree& operator=(CgroupTree&&) = delete;
    // The file name must be relative, since joining an absolute path would drop the root.
    void write(const std::string& file, const std::string& text) {
        const fs::path path = root_ / file;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads it.
        std::ofstream(path) << text;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// The result is quota divided by period, 250000 / 100000 = 2.5, not yet rounded. "max", -1,
// unreadable text and a zero period all mean no limit.
TEST(CpuBudget, ReadsQuotaFiles) {
    EXPECT_EQ(quota_from_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_DOUBLE_EQ(quota_from_cpu_max("150000 100000\n").value(), 1.5);
    EXPECT_DOUBLE_EQ(quota_from_cpu_max("400000 100000").value(), 4.0);
    EXPECT_EQ(quota_from_cpu_max(""), std::nullopt);
    EXPECT_EQ(quota_from_cpu_max("garbage"), std::nullopt);
    EXPECT_EQ(quota_from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_DOUBLE_EQ(quota_from_cfs("250000\n", "100000\n").value(), 2.5);
    EXPECT_EQ(quota_from_cfs("50000", "0"), std::nullopt);
}

TEST(CpuBudget, CapsTheAffinityMaskByTheTightestQuotaOnTheWayUp) {
    struct Case {
        const char* name;
        unsigned affinity;
        const char* proc_self_cgroup;
        // Paths below the fake root, each with the text of that file.
        std::vector<std::pair<std::string, std::string>> files;
        unsigned expected;
    };
    // The smallest quota between the group and the root wins: a parent with 2 CPUs binds a child
    // with 8. Fractions round up, 2.5 to 3 and 0.2 to 1, and the result is neither above the mask
    // nor below 1. When the named group has no directory, the root's own file is used.
    const std::vector<Case> cases = {
        {"no cgroup information", 15, "", {}, 15},
        {"v2 without a limit", 15, "0::/user.slice\n", {{"user.slice/cpu.max", "max 100000\n"}}, 15},
        {"v2 quota rounds up", 15, "0::/relay.service\n", {{"relay.service/cpu.max", "250000 100000\n"}}, 3},
        {"v2 parent binds the child",
         15,
         "0::/a/b\n",
         {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}},
         2},
        {"v2 quota above the mask", 4, "0::/c\n", {{"c/cpu.max", "1600000 100000\n"}}, 4},
        {"v2 a fraction of one CPU", 8, "0::/tiny\n", {{"tiny/cpu.max", "20000 100000\n"}}, 1},
        {"v2 group not visible (namespace): root", 8, "0::/elsewhere\n", {{"cpu.max", "300000 100000\n"}}, 3},
        {"v1 cpu,cpuacct",
         15,
         "4:memory:/x\n3:cpu,cpuacct:/docker/abc\n",
         {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 unlimited",
         15,
         "1:cpu:/\n",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         15},
        {"empty mask still one", 0, "", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree per case, so no quota file is left over from the one before.
        CgroupTree tree;
        for (const auto& [file, text] : c.files) tree.write(file, text);
        EXPECT_EQ(usable_cpus(c.affinity, c.proc_self_cgroup, tree.root()), c.expected);
    }
}

TEST(CpuBudget, ThisProcessGetsAtLeastOne) {
    const unsigned cpus = usable_cpus();
    EXPECT_GE(cpus, 1u);
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1.
    EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace kelvarin::sio
