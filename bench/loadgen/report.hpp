#pragma once
// The results: one JSON line on stdout per event of the run ("ready",
// "memory", "hold", "step", "done"), flushed as it is written so the
// benchmark reads each as it comes.
#include <cstdint>
#include <memory>
#include <vector>

#include "clients.hpp"
#include "latency.hpp"
#include "procfs.hpp"

namespace loadgen {

// The workers' counters added up.
struct Totals {
    std::uint64_t sent = 0, expected = 0, delivered = 0, dropped = 0, errors = 0;
    std::uint64_t joined = 0, failed = 0, lost = 0;
};

Totals totals(const std::vector<std::unique_ptr<Worker>>& workers);

// The workers' latencies since the last call, which starts them afresh.
Histogram take_histogram(std::vector<std::unique_ptr<Worker>>& workers);

// One traffic step's figures, over its window.
struct Step {
    double rate = 0;  // messages/s offered
    double seconds = 0;
    double sent_per_s = 0, expected_per_s = 0, delivered_per_s = 0, delivered_ratio = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;
    double relay_cores = 0, relay_sleeps_per_s = 0, loadgen_cores = 0;
    std::uint64_t dropped_sends = 0, lost = 0, errors = 0;
    bool saturated = false;
};

void report_ready(int connections, const Totals& t, double seconds);
void report_memory(const Totals& t, const Memory& before, const Memory& after);
void report_hold(double seconds, const Totals& t, const Memory& held);
void report_step(const Step& s);
void report_done(const Totals& t);

}  // namespace loadgen
