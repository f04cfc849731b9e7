#!/usr/bin/env node
// Relay benchmark (prints figures; not a test).
//
// Runs the same scenarios, in one run, against kelvarin-relay and against the
// baseline relay on the official Node `socket.io` server (bench/baseline/),
// driving both with relay-loadgen (bench/loadgen, C++ on epoll):
//   - throughput: N connections in R rooms, the send rate stepped up until
//     the relay saturates; delivered messages/s, and per core from the relay
//     process's own CPU time (/proc/PID/stat) over the measured window;
//   - latency p50/p99 at one equal load, half of what the baseline sustains;
//   - memory per idle connection: RSS and PSS growth of the relay process
//     over K connected, joined, idle clients, divided by K;
//   - 50,000 concurrent WebSocket connections held by kelvarin-relay: by a
//     cluster of --hold-nodes nodes (3) on one redis-server, sharing one
//     client port through SO_REUSEPORT, since one process may open only so many descriptors
//     (the open-file limit); the load is split over several load-generator
//     processes for the same reason. --hold-nodes 1 holds them in one relay.
//   - the table (part "table"): deliveries per core at saturation with the
//     default thread count in rooms of 10 and of 50; the relay's CPU at one
//     fixed offered load with 1, 2, 4, 8 threads; deliveries per core and
//     p50/p99 at an equal moderate load (a third of the baseline's peak) for
//     each thread count; one thread serving 10,000 connections in 1,000
//     rooms; and the SQLite store beside the memory store, at 200k
//     deliveries/s and at saturation.
// Relays run with their in-memory store unless a figure names SQLite, and
// with the per-connection event-rate limit off (a benchmark client sends far
// faster than a person). The relay and the load generator are pinned to
// separate CPUs (--relay-cpus, --loadgen-cpus), so "default threads" means
// one per CPU the relay may use.
//
// It builds nothing: pass paths or build first (cmake --build --preset test).
// Usage: node bench/relay-bench.mjs [--build-dir build/test] [--relay BIN]
//   [--loadgen BIN] [--connections N] [--rooms R] [--rates R1,R2,...]
//   [--relay-threads T] [--loadgen-threads T] [--window S] [--settle S]
//   [--idle-connections K] [--hold-connections N] [--hold-seconds S]
//   [--store-offered-only] [--store-load DELIVERIES]
//   [--latency-seconds S] [--payload BYTES] [--skip-hold] [--loadgen-sleeps] [--json FILE]
//   [--hold-nodes K] [--hold-loadgens L] [--hold-only] [--only memory,throughput,latency,table,floor,store,hold,cluster]
//   [--relay-cpus LIST] [--loadgen-cpus LIST] [--fixed-load DELIVERIES] [--loadgen-busy-poll]
//   [--redis-fsync always|everysec] [--relay-arg ARG]... [--floor-rate SENDS]
//   - cluster (only with --only): the same throughput steps against one
//     SQLite relay, then 1, 2 and 3 nodes on one redis-server (appendfsync
//     always) sharing one port; delivered messages/s, p50/p99 at the lowest
//     rate, and the cost of the Redis hop per message; beside each, the CPU
//     of every node, of redis-server and of the load generator over the run,
//     to tell which of them is the limit (--redis-fsync everysec takes the
//     disk out of it).
//   - floor (part "floor"): the machine's floor under the relay, from
//     loopback-floor (built beside relay-loadgen): what one thread's bare
//     send() of one frame to a sleeping receiver costs here, flat out and
//     paced at the table's moderate load (--floor-rate, 14,000/s, when run
//     without the table), with 1,000 and 10,000 sockets, beside what the
//     table's goals would need; on loopback that cost includes the
//     receiver's TCP input and wake-up, for the relay as for this program.
//   - store (only with --only): the table's SQLite rows alone, the memory
//     store beside each: 200k deliveries/s in rooms of 10, and saturation in
//     rooms of 10 and of 50 (about 5 minutes; --store-offered-only skips
//     the saturation runs, for a short run after a change to the store;
//     --store-load sets the offered load of the first, 200k by default).
// --only runs just the named parts (default: memory, table, floor, hold; also
// throughput and latency, the older sweep at --relay-threads; --hold-only is
// --only hold); latency without throughput uses the first --rates value as
// its load.
// The load generator's receivers sleep in epoll as real clients do, so each
// relay write also pays for waking one, as it does in service. With
// --loadgen-busy-poll they spin instead, which hides that cost; every figure
// printed is then labelled "busy-polling receivers".
import { log } from './relay-bench/log.mjs';
import { main } from './relay-bench/main.mjs';

// The parts and their reports, the relays, the load generator's driver and
// the table printer live in relay-bench/, a module each (main.mjs runs them).
main(process.argv.slice(2)).catch((error) => {
  log(error.stack ?? String(error));
  process.exit(1);
});
