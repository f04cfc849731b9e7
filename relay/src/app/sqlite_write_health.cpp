/*
 * Folds write results into one log line per change of state, chosen by whichever call flips the
 * flag.
 */
#include "sqlite_write_health.hpp"

#include <string>

#include "log.hpp"

namespace kelvarin::relay {

void WriteHealth::failed(std::string_view why, std::uint64_t refused) {
    std::lock_guard lock(mutex_);
    // Counted before the early return, so refusals of 3 then 2 are reported as 5.
    refused_ += refused;
    if (!writable_.exchange(false, std::memory_order_acq_rel)) return;
    log_error("store: cannot write to the database (" + std::string(why) +
              "): messages and new rooms are refused until it can; /healthz answers 503");
}

void WriteHealth::succeeded() {
    if (writable()) return;  // the common case: no lock
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since another thread may have logged the recovery meanwhile.
    if (writable_.exchange(true, std::memory_order_acq_rel)) return;
    log_info("store: writing to the database again; " + std::to_string(refused_) + " writes were refused meanwhile");
    refused_ = 0;
}

}  // namespace kelvarin::relay
