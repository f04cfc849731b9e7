// The older sweep: N connections in R rooms at --relay-threads, the send
// rate stepped through --rates until the relay saturates.
import { fmtInt, ratio, stepsLine } from '../format.mjs';
import { stepsOf, sustained, trafficArgs } from '../loadgen.mjs';
import { log } from '../log.mjs';
import { scenario } from '../scenarios.mjs';

export async function throughput(kind, opts, files) {
  log(`${kind}: throughput, ${opts.connections} connections in ${opts.rooms} rooms`);
  const lines = await scenario(
    kind,
    opts,
    files,
    trafficArgs({ connections: opts.connections, rooms: opts.rooms, rates: opts.rates, window: opts.window }, opts),
  );
  const { steps, best } = stepsOf(lines, kind);
  const kept = steps.filter(sustained);
  return {
    steps,
    best,
    perCore: best.delivered_per_s / best.relay_cores,
    maxSustainedRate: kept.length ? Math.max(...kept.map((s) => s.rate)) : null,
    reachedEnd: !steps.at(-1).saturated,
  };
}

// Every step of both relays, and what limited the peaks.
export function throughputSteps(r, opts) {
  const out = ['Throughput steps (sent msg/s -> delivered msg/s, p99, relay cores):'];
  for (const kind of ['baseline', 'kelvarin'])
    out.push(`  ${kind}: ${stepsLine(r[kind].throughput.steps, 'sent_per_s', ', ')}`);
  out.push('  (* = saturated: under 90 % delivered, p99 over 1 s, or sends had to be dropped)');
  for (const kind of ['baseline', 'kelvarin']) {
    const t = r[kind].throughput;
    if (t.reachedEnd) out.push(`  note: ${kind} did not saturate within --rates; its maximum is higher than shown`);
    if (!opts.busyPoll && t.best.loadgen_cores > 0.85 * opts.loadgenThreads)
      out.push(`  note: the load generator was near its own CPU limit in the ${kind} peak step`);
  }
  return out;
}

// The summary table's rows: baseline `b` beside kelvarin-relay `k`.
export function throughputRows(b, k) {
  const perCoreRatio = ratio(k.perCore, b.perCore);
  return [
    [
      'peak delivered msg/s',
      fmtInt(b.best.delivered_per_s),
      fmtInt(k.best.delivered_per_s),
      `${ratio(k.best.delivered_per_s, b.best.delivered_per_s)?.toFixed(2)}x`,
      '',
      '',
    ],
    ['  relay CPU cores at peak', b.best.relay_cores.toFixed(2), k.best.relay_cores.toFixed(2), '', '', ''],
    [
      'delivered msg/s per core',
      fmtInt(b.perCore),
      fmtInt(k.perCore),
      `${perCoreRatio?.toFixed(2)}x`,
      '>= 10x',
      perCoreRatio >= 10 ? 'yes' : 'NO',
    ],
  ];
}
