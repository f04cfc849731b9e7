#pragma once
// Tells systemd (Type=notify) when the relay is ready, reloading and
// stopping, and keeps its watchdog fed from the main loop, so a loop that
// hangs gets the service restarted. Without NOTIFY_SOCKET all of it does
// nothing.
#include <chrono>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kelvarin::relay {

class SystemdNotifier {
public:
    explicit SystemdNotifier(boost::asio::io_context& main_loop);

    void ready(const std::string& status);
    void reloading();
    void reloaded();
    // Also stops feeding the watchdog: the stop has its own timeout.
    void stopping();

    // The watchdog interval systemd asked for, zero when none.
    std::chrono::microseconds watchdog_interval() const { return watchdog_; }

private:
    void feed_watchdog();

    boost::asio::steady_timer timer_;
    std::chrono::microseconds watchdog_{0};
    bool stopping_ = false;
};

}  // namespace kelvarin::relay
