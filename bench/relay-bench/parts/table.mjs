// The table: deliveries per core at saturation with the default thread
// count in rooms of 10 and of 50; the relay's CPU at one fixed offered load
// with 1, 2, 4, 8 threads; deliveries per core and p50/p99 at an equal
// moderate load (a third of the baseline's peak) for each thread count; one
// thread serving 10,000 connections in 1,000 rooms; and the SQLite store
// beside the memory store, at 200k deliveries/s and at saturation.
import { cpuList } from '../options.mjs';
import { fmtInt, fmtMs, stepsLine } from '../format.mjs';
import { offered, saturation } from '../scenarios.mjs';
import { table } from '../table.mjs';
import { sqliteShare } from './store.mjs';

export async function issueTable(opts, files) {
  const t = { saturation: {}, fixed: {}, equal: {} };
  for (const fanout of [10, 50]) {
    t.saturation[fanout] = {
      baseline: await saturation('baseline', opts, files, { fanout }),
      memory: await saturation('kelvarin', opts, files, { fanout, threads: 0 }),
      sqlite: await saturation('kelvarin', opts, files, { fanout, threads: 0, store: 'sqlite' }),
    };
  }
  // Rooms of 10 over the benchmark's connections, unless a row says otherwise.
  const load = (kind, deliveries, setup = {}) =>
    offered(kind, opts, files, { deliveries, fanout: 10, connections: opts.connections, ...setup });
  for (const threads of opts.tableThreads) t.fixed[threads] = await load('kelvarin', opts.fixedLoad, { threads });
  // An equal, moderate load: a third of the baseline's peak in rooms of 10.
  t.equalLoad = Math.max(1000, Math.round(t.saturation[10].baseline.best.delivered_per_s / 3 / 1000) * 1000);
  t.equal.baseline = await load('baseline', t.equalLoad);
  for (const threads of [...opts.tableThreads, 0]) t.equal[threads] = await load('kelvarin', t.equalLoad, { threads });
  t.manySockets = await load('kelvarin', 200000, { connections: 10000, threads: 1 });
  t.sqlite = await load('kelvarin', 200000, { threads: 0, store: 'sqlite' });
  return t;
}

// What "default threads" is: one per CPU the relay may use.
export const defaultThreads = (opts, machine) => (opts.relayCpus ? cpuList(opts.relayCpus).length : machine.nproc);

export function tableReport(t, opts, defaultThreads) {
  const x = (a, b) => (a && b ? `${(a / b).toFixed(2)}x` : 'n/a');
  const p = (s) => `p50 ${fmtMs(s.p50_us)}, p99 ${fmtMs(s.p99_us)}`;
  const yes = (ok) => (ok ? 'met' : 'NOT met');
  // How often the relay's threads slept and were woken, per 1,000 deliveries.
  const sleeps = (s) =>
    s.relay_sleeps_per_s == null
      ? 'sleeps n/a'
      : `${((s.relay_sleeps_per_s / s.delivered_per_s) * 1000).toFixed(0)} sleeps/1k`;
  const rows = [['measured', 'baseline', 'kelvarin-relay', 'ratio', 'goal', '']];
  for (const fanout of [50, 10]) {
    const s = t.saturation[fanout];
    const r = s.memory.perCore / s.baseline.perCore;
    rows.push([
      `default threads (${defaultThreads}), deliveries/core at saturation, rooms of ${fanout}`,
      `${fmtInt(s.baseline.perCore)} (p99 ${fmtMs(s.baseline.best.p99_us)})`,
      `${fmtInt(s.memory.perCore)} (${fmtInt(s.memory.best.delivered_per_s)}/s on ${s.memory.best.relay_cores.toFixed(2)} cores, p99 ${fmtMs(s.memory.best.p99_us)})${s.memory.reachedEnd ? ' not saturated' : ''}`,
      x(s.memory.perCore, s.baseline.perCore),
      '>= 10x',
      yes(r >= 10),
    ]);
  }
  const one = t.fixed[opts.tableThreads[0]];
  for (const threads of opts.tableThreads) {
    const f = t.fixed[threads];
    rows.push([
      `CPU at ${fmtInt(opts.fixedLoad)} deliveries/s offered, ${threads} thread${threads > 1 ? 's' : ''}`,
      '-',
      `${Math.round(f.relay_cores * 100)} % (${fmtInt(f.delivered_per_s)}/s delivered, ${p(f)}; ${sleeps(f)})`,
      x(f.relay_cores, one.relay_cores),
      '<= 1.3x one thread',
      yes(f.relay_cores <= 1.3 * one.relay_cores),
    ]);
  }
  const b = t.equal.baseline;
  for (const threads of [...opts.tableThreads, 0]) {
    const e = t.equal[threads];
    const name = threads ? `${threads} thread${threads > 1 ? 's' : ''}` : `default threads (${defaultThreads})`;
    rows.push([
      `deliveries/core at ${fmtInt(t.equalLoad)}/s (a third of the baseline's peak), ${name}`,
      fmtInt(b.perCore),
      `${fmtInt(e.perCore)} (${e.relay_cores.toFixed(2)} cores; ${sleeps(e)})`,
      x(e.perCore, b.perCore),
      threads ? '' : '>= 4x',
      threads ? '' : yes(e.perCore >= 4 * b.perCore),
    ]);
    rows.push([
      `  p99 at that load, ${name}`,
      fmtMs(b.p99_us),
      `${fmtMs(e.p99_us)} (p50 ${fmtMs(e.p50_us)})`,
      x(e.p99_us, b.p99_us),
      '<= 0.33x',
      yes(e.p99_us <= b.p99_us / 3),
    ]);
  }
  const m = t.manySockets;
  rows.push([
    'one thread, 10,000 clients in 1,000 rooms, 200k/s offered',
    '-',
    `${fmtInt(m.delivered_per_s)}/s delivered, ${p(m)}`,
    '',
    '>= 190k/s, p99 <= 50 ms',
    yes(m.delivered_per_s >= 190000 && m.p99_us <= 50000),
  ]);
  const q = t.sqlite;
  rows.push([
    'SQLite store, 100 rooms of 10, 200k/s offered',
    '-',
    `${fmtInt(q.delivered_per_s)}/s delivered, ${p(q)}`,
    '',
    'all, p99 <= 50 ms',
    yes(q.delivered_ratio >= 0.99 && q.p99_us <= 50000),
  ]);
  for (const fanout of [10, 50]) {
    const s = t.saturation[fanout];
    const r = sqliteShare(s);
    rows.push([
      `SQLite beside memory at saturation, rooms of ${fanout}`,
      '-',
      `${fmtInt(s.sqlite.best.delivered_per_s)}/s (p99 ${fmtMs(s.sqlite.best.p99_us)}) vs ${fmtInt(s.memory.best.delivered_per_s)}/s`,
      `${(r * 100).toFixed(0)} %`,
      '>= 80 %',
      yes(r >= 0.8),
    ]);
  }
  const out = [table(rows)];
  out.push('Saturation steps (deliveries offered/s -> delivered/s, p99, relay cores; * saturated):');
  for (const fanout of [10, 50])
    for (const kind of ['baseline', 'memory', 'sqlite'])
      out.push(`  rooms of ${fanout}, ${kind}: ${stepsLine(t.saturation[fanout][kind].steps, 'expected_per_s', ', ')}`);
  out.push(
    "Load generator CPU at each peak (cores, and CPU per delivery beside the relay's; " +
      `${opts.busyPoll ? 'busy-polling' : 'sleeping'} receivers, ${opts.loadgenThreads} threads):`,
  );
  for (const fanout of [10, 50])
    for (const kind of ['baseline', 'memory', 'sqlite']) {
      const b = t.saturation[fanout][kind].best;
      out.push(
        `  rooms of ${fanout}, ${kind}: ${b.loadgen_cores.toFixed(2)} cores, ` +
          `${((b.loadgen_cores / b.delivered_per_s) * 1e6).toFixed(2)} us per delivery vs the relay's ` +
          `${((b.relay_cores / b.delivered_per_s) * 1e6).toFixed(2)} us`,
      );
    }
  const loadgenBusy = Object.values(t.saturation)
    .flatMap((s) => Object.values(s))
    .some((s) => s.best.loadgen_cores > 0.9 * opts.loadgenThreads);
  if (loadgenBusy)
    out.push(
      "  note: the load generator was near its own CPU limit at some peak: that peak is the load generator's, not the relay's",
    );
  return out;
}
