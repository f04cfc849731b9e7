/*
 * Gathers the workers' atomic counters into plain structs and prints results as JSON lines.
 * totals() only reads, so its figures keep growing over the run, whereas take_histogram() empties
 * what it reads and so yields one interval per call. The report functions hold no state and print
 * what they are given.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

namespace loadgen {
namespace {

// JSON has no NaN or infinity, so those become null; a quantile of an empty histogram is NaN, for
// instance. Other values keep six significant digits: 1234567 prints as 1.23457e+06.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

// Each counter is loaded separately, so while workers run the sums are not a snapshot of a single
// moment.
Totals totals(const std::vector<std::unique_ptr<Worker>>& workers) {
    Totals t;
    for (const auto& w : workers) {
        t.sent += w->sent.load();
        t.expected += w->expected.load();
        t.delivered += w->delivered.load();
        t.dropped += w->dropped_sends.load();
        t.errors += w->errors.load();
        t.joined += w->joined.load();
        t.failed += w->failed.load();
        t.lost += w->closed_after_join.load();
    }
    return t;
}

Histogram take_histogram(std::vector<std::unique_ptr<Worker>>& workers) {
    Histogram h;
    for (auto& w : workers) {
        for (int i = 0; i < kBuckets; ++i) {
            // Reads and clears in one atomic step, so a latency recorded meanwhile falls into this
            // call or the next and is neither lost nor counted twice.
            const auto n = w->hist[static_cast<std::size_t>(i)].exchange(0, std::memory_order_relaxed);
            h.counts[static_cast<std::size_t>(i)] += n;
            // Built from the same n as the buckets, which keeps the total equal to their sum.
            h.total += n;
        }
        h.max = std::max(h.max, static_cast<double>(w->max_us.exchange(0)));
    }
    return h;
}

void report_ready(int connections, const Totals& t, double seconds) {
    std::cout << "{\"type\":\"ready\",\"connections\":" << connections << ",\"joined\":" << t.joined
              << ",\"failed\":" << t.failed << ",\"seconds\":" << json_number(seconds) << "}" << std::endl;
}

void report_memory(const Totals& t, const Memory& before, const Memory& after) {
    // Connections still open, not all that ever joined: 1000 joined and 3 lost gives 997.
    std::cout << "{\"type\":\"memory\",\"connections\":" << t.joined - t.lost
              << ",\"rss_before_kib\":" << before.rss_kib << ",\"rss_after_kib\":" << after.rss_kib
              << ",\"pss_before_kib\":" << before.pss_kib << ",\"pss_after_kib\":" << after.pss_kib << "}" << std::endl;
}

void report_hold(double seconds, const Totals& t, const Memory& held) {
    std::cout << "{\"type\":\"hold\",\"seconds\":" << json_number(seconds) << ",\"joined\":" << t.joined
              << ",\"lost\":" << t.lost << ",\"held\":" << t.joined - t.lost << ",\"rss_kib\":" << held.rss_kib << "}"
              << std::endl;
}

// Measured values go through json_number, so one that could not be computed shows as null; the
// counts are integers and print in full.
void report_step(const Step& s) {
    std::cout << "{\"type\":\"step\",\"rate\":" << json_number(s.rate) << ",\"seconds\":" << json_number(s.seconds)
              << ",\"sent_per_s\":" << json_number(s.sent_per_s)
              << ",\"expected_per_s\":" << json_number(s.expected_per_s)
              << ",\"delivered_per_s\":" << json_number(s.delivered_per_s)
              << ",\"delivered_ratio\":" << json_number(s.delivered_ratio) << ",\"p50_us\":" << json_number(s.p50_us)
              << ",\"p99_us\":" << json_number(s.p99_us) << ",\"max_us\":" << json_number(s.max_us)
              << ",\"relay_cores\":" << json_number(s.relay_cores)
              << ",\"relay_sleeps_per_s\":" << json_number(s.relay_sleeps_per_s)
              << ",\"loadgen_cores\":" << json_number(s.loadgen_cores) << ",\"dropped_sends\":" << s.dropped_sends
              << ",\"lost\":" << s.lost << ",\"errors\":" << s.errors
              << ",\"saturated\":" << (s.saturated ? "true" : "false") << "}" << std::endl;
}

void report_done(const Totals& t) {
    std::cout << "{\"type\":\"done\",\"sent\":" << t.sent << ",\"delivered\":" << t.delivered << ",\"lost\":" << t.lost
              << ",\"errors\":" << t.errors << "}" << std::endl;
}

}  // namespace loadgen
