// The figures on standard output: what ran where, each part's steps, the
// summary table of the older parts (throughput, latency, memory, hold), then
// the table, the floor and the stores.
import { floorReport } from './parts/floor.mjs';
import { holdNotes, holdRows } from './parts/hold.mjs';
import { latencyRows } from './parts/latency.mjs';
import { memoryRows } from './parts/memory.mjs';
import { storeReport } from './parts/store.mjs';
import { defaultThreads, tableReport } from './parts/table.mjs';
import { throughputRows, throughputSteps } from './parts/throughput.mjs';
import { table } from './table.mjs';

function setting(r, opts) {
  const out = [
    `Machine: ${r.machine.nproc} CPUs, ${r.machine.model}, ${r.machine.memGiB?.toFixed(0)} GiB, Linux ${r.machine.kernel}`,
    `Relays: kelvarin-relay --store memory --event-rate 0 (--threads ${opts.relayThreads} unless a figure says otherwise); baseline (Node ${process.version}, socket.io) --store memory --event-rate 0`,
    `Pinned: relay on CPUs ${opts.relayCpus ?? 'any'}, load generator (${opts.loadgenThreads} threads) on CPUs ${opts.loadgenCpus ?? 'any'}; ` +
      `load average before the run ${r.machine.load}`,
    opts.busyPoll
      ? 'Receivers: BUSY-POLLING (--loadgen-busy-poll): the cost of waking a sleeping client is hidden'
      : 'Receivers: sleeping in epoll, as real clients do',
  ];
  if (r.baseline.throughput || r.baseline.latency) {
    out.push(
      `Load: ${opts.connections} WebSocket connections in ${opts.rooms} rooms (${opts.connections / opts.rooms} members each), ${opts.payload}-byte ciphertexts, ` +
        `relay-loadgen with ${opts.loadgenThreads} threads; windows of ${opts.window} s after ${opts.settle} s settling`,
    );
  }
  return out;
}

export function report(r, opts) {
  const b = r.baseline;
  const k = r.kelvarin;
  const out = [...setting(r, opts), ''];
  if (b.throughput) out.push(...throughputSteps(r, opts), '');
  const rows = [
    ['figure', 'baseline', 'kelvarin-relay', 'ratio', 'goal', 'met'],
    ...(b.throughput ? throughputRows(b.throughput, k.throughput) : []),
    ...(b.latency ? latencyRows(b.latency, k.latency, r.equalRate) : []),
    ...(b.memory ? memoryRows(b.memory, k.memory, opts) : []),
    ...(k.hold ? holdRows(k.hold, opts) : []),
  ];
  if (rows.length > 1) out.push(table(rows));
  if (k.table) out.push('', ...tableReport(k.table, opts, defaultThreads(opts, r.machine)));
  if (r.floor) out.push('', ...floorReport(r.floor, k.table));
  if (k.store) out.push('', ...storeReport(k.store, opts));
  if (k.hold) out.push(...holdNotes(k.hold));
  return out;
}
