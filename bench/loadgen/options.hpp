#pragma once
// relay-loadgen's command line.
#include <string>
#include <vector>

namespace loadgen {

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string mode = "traffic";  // traffic | idle
    int connections = 1000;
    int rooms = 100;
    int threads = 4;
    int sources = 8;  // local addresses 127.0.0.2 .. 127.0.0.(1+sources); 0 = let the kernel pick
    int connect_concurrency = 512;
    double connect_timeout = 180;
    std::vector<double> rates{1000};
    double settle = 1.5;
    double window = 4;
    double idle_settle = 3;
    double hold = 0;
    int payload = 96;     // ciphertext bytes per message
    int max_queue = 512;  // unsent messages a connection may hold before sends are dropped
    double saturation_ratio = 0.9;
    double saturation_p99_ms = 1000;  // a queue this deep means the relay is not keeping up
    bool stop_when_saturated = true;
    // Worker threads poll epoll without sleeping instead of waiting in it:
    // a sleeping receiver makes every relay write pay for waking it up, which
    // the relay's CPU time and the measured latency would then include.
    bool busy_poll = false;
    std::string keys_file;
    int relay_pid = 0;
    std::string room_prefix;
};

// Says what is wrong and how the program is called, and exits with status 2.
[[noreturn]] void usage(const std::string& problem);

Options parse_options(int argc, char** argv);

}  // namespace loadgen
