/*
 * Reads the process's open-file limits, raises the soft one to the hard one, and words the outcome
 * for the log. A failed system call ends up as text in the result's error field and is not thrown,
 * so the caller can carry on with the limit it has.
 */
#include "descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace kelvarin::relay {
namespace {

std::string show(std::uint64_t value) {
    return value == static_cast<std::uint64_t>(RLIM_INFINITY) ? std::string("unlimited") : std::to_string(value);
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::generic_category().message(errno);
        return result;
    }
    result.before = result.now = limit.rlim_cur;
    result.hard = limit.rlim_max;
    if (limit.rlim_cur >= limit.rlim_max) return result;
    limit.rlim_cur = limit.rlim_max;
    // The result's now field keeps the old soft value until this call succeeds, so a refusal still
    // reports the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::generic_category().message(errno);
        return result;
    }
    result.now = limit.rlim_cur;
    return result;
}

std::string describe(const DescriptorLimit& limit) {
    // Errors are tested first: after a refused raise, now equals before, which the last line would
    // report as being at the hard limit.
    if (!limit.error.empty())
        return "open-file limit " + show(limit.now) + " (hard " + show(limit.hard) +
               "), could not raise it: " + limit.error;
    if (limit.now != limit.before)
        return "open-file limit raised from " + show(limit.before) + " to " + show(limit.now);
    return "open-file limit " + show(limit.now) + " (the hard limit)";
}

}  // namespace kelvarin::relay
