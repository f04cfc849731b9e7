/*
 * Reports the service's state to systemd and, once ready() has run with a watchdog set, keeps a
 * timer on the main loop that re-arms itself until stopping() ends the chain.
 */
#include "systemd_notify.hpp"

#include <systemd/sd-daemon.h>

namespace kelvarin::relay {

SystemdNotifier::SystemdNotifier(boost::asio::io_context& main_loop) : timer_(main_loop) {
    std::uint64_t usec = 0;
    // Zero (no watchdog for this process) or a negative error leaves the interval at zero, and
    // ready() then starts no timer.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
}

void SystemdNotifier::ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
    if (watchdog_.count() > 0) feed_watchdog();
}

void SystemdNotifier::reloading() { sd_notify(0, "RELOADING=1"); }

void SystemdNotifier::reloaded() { sd_notify(0, "READY=1"); }

void SystemdNotifier::stopping() {
    // Needed besides the cancel: a handler already queued with success still runs and would re-arm
    // the timer.
    stopping_ = true;
    timer_.cancel();
    sd_notify(0, "STOPPING=1");
}

void SystemdNotifier::feed_watchdog() {
    if (stopping_) return;
    sd_notify(0, "WATCHDOG=1");
    // Twice per interval, as systemd advises: one late tick is not a hang.
    timer_.expires_after(watchdog_ / 2);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) feed_watchdog();
    });
}

}  // namespace kelvarin::relay
