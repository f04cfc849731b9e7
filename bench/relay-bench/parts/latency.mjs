// Latency p50/p99 at one equal load for both relays.
import { fmtInt, fmtMs, ratio } from '../format.mjs';
import { trafficArgs } from '../loadgen.mjs';
import { log } from '../log.mjs';
import { scenario } from '../scenarios.mjs';

// Half of what the baseline sustained in the throughput sweep, or half the
// first --rates value without one.
export const equalRate = (baselineThroughput, opts) =>
  Math.max(100, Math.round((baselineThroughput?.maxSustainedRate ?? opts.rates[0]) / 2));

export async function latency(kind, opts, files, rate) {
  log(`${kind}: latency at ${rate} messages/s`);
  const lines = await scenario(
    kind,
    opts,
    files,
    trafficArgs(
      { connections: opts.connections, rooms: opts.rooms, rates: [rate], window: opts.latencySeconds, noStop: true },
      opts,
    ),
  );
  return lines.find((l) => l.type === 'step');
}

// The summary table's rows: baseline `b` beside kelvarin-relay `k` at `rate`.
export function latencyRows(b, k, rate) {
  const p99Ratio = ratio(k.p99_us, b.p99_us);
  return [
    [
      `p50 latency at ${fmtInt(rate)} msg/s`,
      fmtMs(b.p50_us),
      fmtMs(k.p50_us),
      `${ratio(k.p50_us, b.p50_us)?.toFixed(2)}x`,
      '',
      '',
    ],
    [
      `p99 latency at ${fmtInt(rate)} msg/s`,
      fmtMs(b.p99_us),
      fmtMs(k.p99_us),
      `${p99Ratio?.toFixed(2)}x`,
      '<= 0.33x',
      p99Ratio <= 1 / 3 ? 'yes' : 'NO',
    ],
    ['  delivered at that load', fmtInt(b.delivered_per_s), fmtInt(k.delivered_per_s), '', '', ''],
  ];
}
