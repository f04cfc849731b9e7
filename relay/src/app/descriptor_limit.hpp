#pragma once
// The open-file limit: every client holds a descriptor, and the usual soft
// limit of 1024 is far below what the relay can serve, so it raises its own
// soft limit to the hard one at start.
#include <cstdint>
#include <string>

namespace kelvarin::relay {

struct DescriptorLimit {
    std::uint64_t before = 0;  // soft limit found
    std::uint64_t now = 0;     // soft limit in force
    std::uint64_t hard = 0;
    std::string error;  // why raising failed; empty when it did not
};

// Raises the soft RLIMIT_NOFILE to the hard limit when it is lower. Leaves
// it alone when they are equal: a service manager that set the limit may
// also forbid the call that changes it.
DescriptorLimit raise_descriptor_limit();

// One line for the log.
std::string describe(const DescriptorLimit& limit);

}  // namespace kelvarin::relay
