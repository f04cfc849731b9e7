// Concurrent WebSocket connections held by kelvarin-relay for --hold-seconds:
// by a cluster of --hold-nodes nodes on one redis-server, sharing one client
// port through SO_REUSEPORT, since one process may open only so many
// descriptors (the open-file limit); the load is split over several
// load-generator processes for the same reason. --hold-nodes 1 holds them in
// one relay.
import { get as httpGet } from 'node:http';

import { openFiles, statusField } from '../../lib/procfs.mjs';
import { fmtInt } from '../format.mjs';
import { holdArgs, spawnLoadgen, targetArgs } from '../loadgen.mjs';
import { log } from '../log.mjs';
import { startCluster, stopCluster } from '../relays.mjs';
import { scenario } from '../scenarios.mjs';
import { sleep, until } from '../wait.mjs';

export async function hold(opts, files) {
  if (opts.holdNodes > 1) return clusterHold(opts, files);
  // Each process (relay, load generator) needs a descriptor per connection.
  const n = Math.min(opts.holdConnections, files.limit - 300);
  log(`kelvarin: holding ${n} WebSocket connections for ${opts.holdSeconds} s`);
  const lines = await scenario('kelvarin', opts, files, holdArgs(n, opts.holdSeconds, n));
  const ready = lines.find((l) => l.type === 'ready');
  const held = lines.find((l) => l.type === 'hold');
  return {
    wanted: opts.holdConnections,
    tried: n,
    fileLimit: files.limit,
    joined: ready.joined,
    failed: ready.failed,
    connectSeconds: ready.seconds,
    held: held?.held ?? 0,
    rssKib: held?.rss_kib,
  };
}

// /metrics of whichever node takes a fresh connection on the shared port.
function metricsOnce(port) {
  return new Promise((resolveText, reject) => {
    httpGet({ host: '127.0.0.1', port, path: '/metrics', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        body += chunk;
      });
      res.on('end', () => resolveText(body));
    }).on('error', reject);
  });
}

// Each node's own view: its connections, and how often its Redis connections
// were made again since it started. Asks until every node has answered once
// (or gives up); keyed by the node's id in the cluster.
async function clusterViews(port, count) {
  const views = new Map();
  const value = (text, name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(text)?.[1] ?? NaN);
  for (let i = 0; i < 60 && views.size < count; i++) {
    const text = await metricsOnce(port);
    views.set(/^kelvarin_relay_redis_node_info\{node="(\w+)"\}/m.exec(text)?.[1], {
      connections: value(text, 'kelvarin_relay_connections'),
      reconnects: value(text, 'kelvarin_relay_redis_reconnects_total'),
    });
  }
  return views;
}

// The connections held by a cluster: nodes on one port, several load
// generators at once, each under the per-process descriptor limit.
async function clusterHold(opts, files) {
  const n = opts.holdConnections;
  const perProcessLimit = files.limit - 300;
  const loadgens = opts.holdLoadgens || Math.max(1, Math.ceil(n / Math.min(15000, perProcessLimit)));
  const share = Math.ceil(n / loadgens);
  if (n / opts.holdNodes > perProcessLimit * 0.95 || share > perProcessLimit) {
    log(
      `note: ${fmtInt(n)} connections over ${opts.holdNodes} nodes and ${loadgens} load generators come close to ` +
        `the open-file limit of ${files.limit} per process`,
    );
  }
  log(
    `kelvarin: holding ${n} WebSocket connections on ${opts.holdNodes} cluster nodes sharing one port, ` +
      `from ${loadgens} load generators, for ${opts.holdSeconds} s`,
  );
  const nodes = await startCluster(opts, files, opts.holdNodes);
  try {
    const baseline = nodes.map((node) => openFiles(node.pid));
    let ready = 0;
    // Each holds from its own "ready" on; the slack covers the spread of
    // the generators' ready times, so the samples below see them all at once.
    const runs = [];
    for (let i = 0; i < loadgens; i++) {
      const count = Math.min(share, n - i * share);
      runs.push(
        spawnLoadgen(
          opts,
          [
            ...targetArgs(nodes[0].port, files.keys),
            '--threads',
            String(Math.max(1, Math.floor(opts.loadgenThreads / 2))),
            ...holdArgs(count, opts.holdSeconds + 20, n),
          ],
          (record) => {
            if (record.type === 'ready') ready++;
          },
        ),
      );
    }
    const failure = Promise.all(runs).then(
      () => null,
      (error) => error,
    );
    await Promise.race([
      until(() => ready === loadgens, 'every load generator connected', 300000),
      failure.then((e) => {
        if (e) throw e;
      }),
    ]);
    const samples = [];
    const sampleStart = Date.now();
    while (Date.now() - sampleStart < opts.holdSeconds * 1000) {
      await sleep(1000);
      samples.push(
        nodes.map((node, i) => ({
          id: node.id,
          connections: openFiles(node.pid) - baseline[i],
          rssKib: statusField(node.pid, 'VmRSS'),
        })),
      );
    }
    const views = await clusterViews(nodes[0].port, nodes.length);
    const results = await Promise.all(runs);
    const readies = results.map((lines) => lines.find((l) => l.type === 'ready'));
    const holds = results.map((lines) => lines.find((l) => l.type === 'hold'));
    // The sample with the fewest connections open on the nodes together.
    const total = (sample) => sample.reduce((sum, node) => sum + node.connections, 0);
    const low = samples.reduce((a, b) => (total(b) < total(a) ? b : a));
    return {
      nodes: opts.holdNodes,
      loadgens,
      wanted: opts.holdConnections,
      tried: n,
      fileLimit: files.limit,
      joined: readies.reduce((sum, r) => sum + r.joined, 0),
      failed: readies.reduce((sum, r) => sum + r.failed, 0),
      connectSeconds: Math.max(...readies.map((r) => r.seconds)),
      held: holds.reduce((sum, h) => sum + (h?.held ?? 0), 0),
      heldOnNodes: total(low),
      perNode: low,
      views: [...views.values()],
      rssKib: Math.max(...low.map((node) => node.rssKib)),
      // A Redis connection lost under the load would have cost events.
      // Unknown when a node never answered.
      reconnects: views.size === nodes.length ? [...views.values()].reduce((sum, v) => sum + v.reconnects, 0) : null,
    };
  } finally {
    await stopCluster(nodes);
  }
}

// The summary table's rows.
export function holdRows(h, opts) {
  return [
    [
      `connections held ${opts.holdSeconds} s${h.nodes > 1 ? ` (${h.nodes} nodes)` : ''}`,
      '-',
      `${fmtInt(h.held)} of ${fmtInt(h.tried)}`,
      '',
      '>= 50,000',
      h.held >= 50000 ? 'yes' : 'NO',
    ],
    [
      `  connect+join time, ${h.nodes > 1 ? 'largest node' : 'relay'} RSS`,
      '-',
      `${h.connectSeconds.toFixed(1)} s, ${h.rssKib > 0 ? (h.rssKib / 1024).toFixed(0) : 'n/a'} MiB`,
      '',
      '',
      '',
    ],
  ];
}

// What follows the summary table: each node's share of a cluster's hold,
// and why fewer connections were tried than asked for.
export function holdNotes(h) {
  const out = [];
  if (h.nodes > 1) {
    out.push(
      `Cluster hold: ${h.nodes} relay nodes sharing one port (SO_REUSEPORT), ${h.loadgens} load generators; ` +
        `descriptors the nodes opened for them (lowest sample): ${fmtInt(h.heldOnNodes)}`,
    );
    out.push(
      `  Redis reconnects during the run: ${h.reconnects ?? 'unknown (a node did not answer /metrics)'}; ` +
        `clients per node as the nodes count them: ${h.views.map((v) => fmtInt(v.connections)).join(', ')}`,
    );
    for (const node of h.perNode) {
      out.push(
        `  node ${node.id}: ${fmtInt(node.connections)} connections, RSS ${(node.rssKib / 1024).toFixed(0)} MiB ` +
          `(${((node.rssKib * 1024) / Math.max(1, node.connections) / 1024).toFixed(1)} KiB per connection, all in)`,
      );
    }
  }
  if (h.tried < h.wanted) {
    out.push(
      `note: the open-file limit here is ${h.fileLimit} per process and cannot be raised (no CAP_SYS_RESOURCE), ` +
        `so ${fmtInt(h.wanted)} connections cannot be opened; ${fmtInt(h.tried)} were tried`,
    );
  }
  return out;
}
