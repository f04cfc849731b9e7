// The same throughput steps against one SQLite relay, then 1, 2 and 3 nodes
// on one redis-server sharing one port: delivered messages/s, p50/p99 at the
// lowest rate, the cost of the Redis hop per message, and beside each the
// CPU of every node, of redis-server and of the load generator, to tell
// which of them is the limit.
import { spawnSync } from 'node:child_process';

import { ticksOf } from '../../lib/procfs.mjs';
import { fmtInt, fmtMs } from '../format.mjs';
import { clientArgs, spawnLoadgen, stepProgress, stepsOf, sustained, targetArgs, trafficArgs } from '../loadgen.mjs';
import { log } from '../log.mjs';
import { startCluster, startSqliteNode, stopCluster } from '../relays.mjs';
import { table } from '../table.mjs';

// What Redis spent on the messages of a run (INFO commandstats, counted
// from the first step; the nodes' leases add a few calls a second): script
// time per message, messages per script call, events published per message.
function redisWork(redis) {
  const out = spawnSync('redis-cli', ['-s', redis.socket, 'INFO', 'commandstats']);
  if (out.status !== 0) return null;
  const text = out.stdout.toString();
  const stat = (name) => {
    const m = new RegExp(`^cmdstat_${name}:calls=(\\d+),usec=(\\d+)`, 'm').exec(text);
    return m ? { calls: Number(m[1]), usec: Number(m[2]) } : { calls: 0, usec: 0 };
  };
  const messages = stat('xadd').calls;
  if (messages === 0) return null;
  const scripts = stat('evalsha');
  return {
    messages,
    usPerMessage: scripts.usec / messages,
    messagesPerCall: messages / scripts.calls,
    publishesPerMessage: stat('publish').calls / messages,
  };
}

// The cores each of `pids` used since the previous call (the first: since
// the meter was made).
function coreMeter(pids) {
  let mark = { at: Date.now(), ticks: pids.map(ticksOf) };
  return () => {
    const now = { at: Date.now(), ticks: pids.map(ticksOf) };
    const seconds = (now.at - mark.at) / 1000;
    const cores = now.ticks.map((t, i) => (t - mark.ticks[i]) / 100 / seconds);
    mark = now;
    return cores;
  };
}

// One throughput run of the load generator against `port`; `pids` are the
// relay processes whose CPU time is added up, `others` more processes whose
// cores are reported apart (e.g. redis-server); `hooks.ready` runs once
// every connection has joined, before the first step; `hooks.step` after
// each step.
async function stepsAgainst(label, opts, files, port, pids, others = {}, hooks = {}) {
  const names = Object.keys(others);
  const watched = [...pids, ...names.map((k) => others[k])];
  const split = (cores) => ({
    nodes: cores.slice(0, pids.length),
    others: Object.fromEntries(names.map((k, i) => [k, cores[pids.length + i]])),
  });
  const wholeRun = coreMeter(watched);
  // Cores over each step (its settling and its window), as the steps end.
  const perStep = coreMeter(watched);
  const started = Date.now();
  const lines = await spawnLoadgen(
    opts,
    [
      ...targetArgs(port, files.keys),
      ...clientArgs(opts),
      ...trafficArgs(
        { connections: opts.connections, rooms: opts.rooms, rates: opts.rates, window: opts.window },
        opts,
      ),
    ],
    (record) => {
      if (record.type === 'ready') hooks.ready?.();
      if (record.type === 'step') {
        hooks.step?.();
        const c = split(perStep());
        record.cores = c;
        const more = Object.entries(c.others)
          .map(([k, v]) => `, ${k} ${v.toFixed(2)}`)
          .join('');
        log(
          `  ${label}: ${stepProgress(record)}${record.saturated ? ' (saturated)' : ''}; ` +
            `cores: node${c.nodes.length > 1 ? 's' : ''} ${c.nodes.map((v) => v.toFixed(2)).join(' / ')}${more}`,
        );
      }
    },
  );
  const seconds = (Date.now() - started) / 1000;
  const whole = split(wholeRun());
  const otherCores = { ...whole.others, loadgen: (lines.loadgenTicks ?? 0) / 100 / seconds };
  const { steps, best } = stepsOf(lines, label);
  const kept = steps.filter(sustained);
  return {
    label,
    steps,
    best,
    first: steps[0],
    cores: whole.nodes.reduce((sum, c) => sum + c, 0),
    nodeCores: whole.nodes,
    otherCores,
    maxSustained: kept.length ? kept.at(-1) : null,
  };
}

// One SQLite relay beside 1, 2 and 3 nodes on Redis, all on one port.
export async function cluster(opts, files) {
  const runs = [];
  const single = await startSqliteNode(opts, files);
  try {
    log(`sqlite: throughput, ${opts.connections} connections in ${opts.rooms} rooms`);
    runs.push(await stepsAgainst('1 node, SQLite', opts, files, single.port, [single.pid]));
  } finally {
    await single.stop();
  }
  for (const count of [1, 2, 3]) {
    const nodes = await startCluster(opts, files, count);
    try {
      log(`redis: throughput on ${count} node(s)`);
      // Taken at each step, so the members leaving at the end do not count.
      let work = null;
      runs.push(
        await stepsAgainst(
          `${count} node${count > 1 ? 's' : ''}, Redis`,
          opts,
          files,
          nodes[0].port,
          nodes.map((n) => n.pid),
          { redis: nodes.redis.pid },
          {
            ready: () => spawnSync('redis-cli', ['-s', nodes.redis.socket, 'CONFIG', 'RESETSTAT']),
            step: () => {
              work = redisWork(nodes.redis) ?? work;
            },
          },
        ),
      );
      runs.at(-1).redisWork = work;
    } finally {
      await stopCluster(nodes);
    }
  }
  return runs;
}

export function clusterReport(runs, opts) {
  const out = [
    `Cluster: ${opts.connections} WebSocket connections in ${opts.rooms} rooms, ${opts.payload}-byte ciphertexts, ` +
      `--threads ${opts.relayThreads} per node, each node on CPUs of its own out of ${opts.relayCpus ?? 'any'}; ` +
      `Redis 7 with appendfsync ${opts.redisFsync} on a Unix socket`,
  ];
  const rows = [
    [
      'setup',
      'peak delivered msg/s',
      'sent msg/s at peak',
      'p99 at peak',
      'max sustained sent msg/s',
      `p50 at ${fmtInt(opts.rates[0])}`,
      `p99 at ${fmtInt(opts.rates[0])}`,
      'cores per node at peak',
      'redis-server cores at peak',
      'load generator cores (whole run)',
    ],
  ];
  for (const r of runs) {
    rows.push([
      r.label,
      fmtInt(r.best.delivered_per_s),
      fmtInt(r.best.sent_per_s),
      fmtMs(r.best.p99_us),
      r.maxSustained ? fmtInt(r.maxSustained.rate) : 'none',
      fmtMs(r.first.p50_us),
      fmtMs(r.first.p99_us),
      (r.best.cores?.nodes ?? r.nodeCores).map((c) => c.toFixed(2)).join(' / '),
      r.best.cores?.others.redis != null ? r.best.cores.others.redis.toFixed(2) : '-',
      r.otherCores.loadgen.toFixed(2),
    ]);
  }
  out.push(table(rows));
  const sqlite = runs[0];
  const one = runs[1];
  const three = runs[3];
  if (sqlite.first.p50_us != null && one.first.p50_us != null) {
    out.push(
      `Redis hop per message (p50, 1 Redis node minus 1 SQLite relay, at ${fmtInt(opts.rates[0])} msg/s): ` +
        `${fmtMs(one.first.p50_us - sqlite.first.p50_us)}`,
    );
  }
  for (const r of runs.filter((run) => run.redisWork)) {
    const w = r.redisWork;
    out.push(
      `${r.label}: Redis spent ${w.usPerMessage.toFixed(1)} us of script time per message, ` +
        `${w.messagesPerCall.toFixed(1)} messages per script call, ${w.publishesPerMessage.toFixed(2)} events published per message`,
    );
  }
  const scale = three.best.delivered_per_s / one.best.delivered_per_s;
  out.push(
    `3 nodes deliver ${scale.toFixed(2)}x what 1 node on Redis does (goal >= 2.5x: ${scale >= 2.5 ? 'yes' : 'NO'})`,
  );
  // A peak comes from a saturated step, where an overloaded node's latency
  // is seconds; the highest step each one sustains (every message
  // delivered, p99 under 100 ms) compares what they serve in earnest.
  const kept = (r) => r.steps.filter(sustained).at(-1);
  if (kept(one) && kept(three)) {
    const ratio = kept(three).delivered_per_s / kept(one).delivered_per_s;
    out.push(
      `sustained: 3 nodes ${fmtInt(kept(three).delivered_per_s)} delivered/s (p99 ${fmtMs(kept(three).p99_us)}), ` +
        `1 node ${fmtInt(kept(one).delivered_per_s)} (p99 ${fmtMs(kept(one).p99_us)}): ${ratio.toFixed(2)}x ` +
        `(goal >= 2.5x: ${ratio >= 2.5 ? 'yes' : 'NO'})`,
    );
  }
  return out;
}
