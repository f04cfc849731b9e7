// Memory per idle connection: the growth of the relay's RSS and PSS over K
// connected, joined, idle clients, divided by K.
import { fmtInt, fmtKib, ratio } from '../format.mjs';
import { idleArgs } from '../loadgen.mjs';
import { log } from '../log.mjs';
import { scenario } from '../scenarios.mjs';

export async function idleMemory(kind, opts, files) {
  const k = opts.idleConnections;
  log(`${kind}: memory over ${k} idle connections`);
  const lines = await scenario(kind, opts, files, idleArgs(k, 3));
  const ready = lines.find((l) => l.type === 'ready');
  const m = lines.find((l) => l.type === 'memory');
  return {
    connections: m.connections,
    failed: ready.failed,
    rssPerConn: (m.rss_after_kib - m.rss_before_kib) / m.connections,
    pssPerConn: (m.pss_after_kib - m.pss_before_kib) / m.connections,
    rssBefore: m.rss_before_kib,
    rssAfter: m.rss_after_kib,
  };
}

// The summary table's rows: baseline `b` beside kelvarin-relay `k`.
export function memoryRows(b, k, opts) {
  const row = (figure, field) => {
    const r = ratio(k[field], b[field]);
    return [figure, fmtKib(b[field]), fmtKib(k[field]), `${r?.toFixed(2)}x`, '<= 0.25x', r <= 0.25 ? 'yes' : 'NO'];
  };
  return [
    row(`RSS per idle connection (${fmtInt(opts.idleConnections)})`, 'rssPerConn'),
    row('PSS per idle connection', 'pssPerConn'),
  ];
}
