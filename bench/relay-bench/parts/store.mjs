// The table's SQLite rows alone, the memory store beside each: the offered
// load (--store-load, 200k deliveries/s) in rooms of 10, then (unless
// --store-offered-only) saturation in rooms of 10 and of 50, memory and
// SQLite one after the other for each.
import { fmtInt, fmtMs, stepsLine } from '../format.mjs';
import { offered, saturation } from '../scenarios.mjs';

const stores = ['memory', 'sqlite'];

// SQLite's peak as a share of the memory store's, from one pair of saturation runs.
export const sqliteShare = (s) => s.sqlite.best.delivered_per_s / s.memory.best.delivered_per_s;

export async function storeRows(opts, files) {
  const rows = { offered: {}, saturation: {} };
  for (const store of stores)
    rows.offered[store] = await offered('kelvarin', opts, files, {
      deliveries: opts.storeLoad,
      fanout: 10,
      connections: opts.connections,
      threads: 0,
      store,
    });
  if (opts.storeOfferedOnly) return rows;
  for (const fanout of [10, 50]) {
    rows.saturation[fanout] = {};
    for (const store of stores)
      rows.saturation[fanout][store] = await saturation('kelvarin', opts, files, { fanout, threads: 0, store });
  }
  return rows;
}

export function storeReport(rows, opts) {
  const out = [
    `Stores at ${fmtInt(opts.storeLoad)} deliveries/s offered, ${opts.connections} connections in rooms of 10, default threads:`,
  ];
  for (const [store, s] of Object.entries(rows.offered))
    out.push(
      `  ${store}: ${fmtInt(s.delivered_per_s)}/s delivered (${(s.delivered_ratio * 100).toFixed(1)} %), ` +
        `p50 ${fmtMs(s.p50_us)}, p99 ${fmtMs(s.p99_us)}, relay ${s.relay_cores.toFixed(2)} cores` +
        `${store === 'sqlite' && opts.storeLoad === 200000 ? ` (goal: all, p99 <= 50 ms: ${s.delivered_ratio >= 0.99 && s.p99_us <= 50000 ? 'met' : 'NOT met'})` : ''}`,
    );
  for (const [fanout, s] of Object.entries(rows.saturation)) {
    const r = sqliteShare(s);
    const best = (b) =>
      `${fmtInt(b.best.delivered_per_s)}/s on ${b.best.relay_cores.toFixed(2)} cores, p99 ${fmtMs(b.best.p99_us)}` +
      `${b.reachedEnd ? ' (not saturated)' : ''}`;
    out.push(
      `Saturation, rooms of ${fanout}: sqlite ${best(s.sqlite)}; memory ${best(s.memory)}; ` +
        `sqlite ${(r * 100).toFixed(0)} % of memory (goal >= 80 %: ${r >= 0.8 ? 'met' : 'NOT met'})`,
    );
    for (const store of stores) out.push(`  ${store} steps: ${stepsLine(s[store].steps, 'expected_per_s', ' ')}`);
  }
  return out;
}
