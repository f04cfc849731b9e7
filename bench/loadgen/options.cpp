/*
 * Turns the command line into an Options value in one pass over the arguments, then checks the
 * result as a whole. Flags overwrite the defaults, so a repeated flag keeps its last value.
 * Problems found by the parser's own checks go to usage(), which prints the message and ends the
 * process, so the checks need no error path back to the caller.
 */
#include "options.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace loadgen {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "relay-loadgen: " << problem << "\n"
              << "usage: relay-loadgen --target HOST:PORT --keys FILE [--mode traffic|idle]\n"
                 "  [--connections N] [--rooms R] [--threads T] [--sources K] [--connect-concurrency C]\n"
                 "  [--rates R1,R2,...] [--settle S] [--window S] [--no-stop] [--busy-poll] [--payload BYTES]\n"
                 "  [--idle-settle S] [--hold S] [--relay-pid PID] [--room-prefix P]\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): the flags are read before any thread starts
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_target = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not take it for a flag.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        // Integer options go through here too and are then truncated, so "1e3" is accepted as 1000
        // and "2.7" becomes 2.
        const auto number = [&]() -> double {
            const std::string v = value();
            try {
                std::size_t used = 0;
                const double d = std::stod(v, &used);
                // std::stod stops at the first character it cannot use: for "10ms" it reads 2 of 4
                // characters, and this check rejects the rest.
                if (used != v.size()) throw std::invalid_argument(v);
                return d;
            } catch (const std::exception&) {
                // usage() is [[noreturn]], which is why this path needs no return value.
                usage(std::string(a).append(": not a number: ").append(v));
            }
        };
        if (a == "--target") {
            const std::string t = value();
            // Splits at the last colon, so a host that contains colons stays whole: "[::1]:8080"
            // gives "[::1]" and 8080.
            const auto colon = t.rfind(':');
            if (colon == std::string::npos) usage("--target takes HOST:PORT");
            o.host = t.substr(0, colon);
            o.port = static_cast<unsigned short>(std::stoi(t.substr(colon + 1)));
            have_target = true;
        } else if (a == "--mode") {
            o.mode = value();
            if (o.mode != "traffic" && o.mode != "idle") usage("--mode is traffic or idle");
        } else if (a == "--connections")
            o.connections = static_cast<int>(number());
        else if (a == "--rooms")
            o.rooms = static_cast<int>(number());
        else if (a == "--threads")
            o.threads = static_cast<int>(number());
        else if (a == "--sources")
            o.sources = static_cast<int>(number());
        else if (a == "--connect-concurrency")
            o.connect_concurrency = static_cast<int>(number());
        else if (a == "--connect-timeout")
            o.connect_timeout = number();
        else if (a == "--rates") {
            // Drops the default rate first, otherwise it would run ahead of the requested ones.
            // Empty parts are skipped: "500,,1000" gives two rates, while "," gives none and is
            // refused below.
            o.rates.clear();
            std::stringstream in(value());
            for (std::string part; std::getline(in, part, ',');)
                if (!part.empty()) o.rates.push_back(std::stod(part));
            if (o.rates.empty()) usage("--rates needs at least one rate");
        } else if (a == "--settle")
            o.settle = number();
        else if (a == "--window")
            o.window = number();
        else if (a == "--idle-settle")
            o.idle_settle = number();
        else if (a == "--hold")
            o.hold = number();
        else if (a == "--payload")
            o.payload = static_cast<int>(number());
        else if (a == "--max-queue")
            o.max_queue = static_cast<int>(number());
        else if (a == "--saturation-ratio")
            o.saturation_ratio = number();
        else if (a == "--saturation-p99-ms")
            o.saturation_p99_ms = number();
        else if (a == "--no-stop")
            o.stop_when_saturated = false;
        else if (a == "--busy-poll")
            o.busy_poll = true;
        else if (a == "--keys")
            o.keys_file = value();
        else if (a == "--relay-pid")
            o.relay_pid = static_cast<int>(number());
        else if (a == "--room-prefix")
            o.room_prefix = value();
        else
            usage("unknown argument " + a);
    }
    // The checks wait until all flags are read, so their order on the command line does not
    // matter.
    if (!have_target) usage("--target is required");
    if (o.keys_file.empty()) usage("--keys is required");
    if (o.connections < 1 || o.rooms < 1 || o.rooms > o.connections) usage("need 1 <= rooms <= connections");
    if (o.threads < 1 || o.sources < 0 || o.sources > 250 || o.connect_concurrency < 1)
        usage("bad thread/source count");
    if (o.payload < 17 || o.payload > 12000) usage("--payload is 17..12000 bytes");
    return o;
}

}  // namespace loadgen
