#!/usr/bin/env node
// Relay benchmark (prints figures; not a test).
//
// Runs the same scenarios, in one run, against kelvarin-relay and against the
// baseline relay on the official Node `socket.io` server (bench/baseline/),
// driving both with relay-loadgen (bench/loadgen, C++ on Beast):
//   - throughput: N connections in R rooms, the send rate stepped up until
//     the relay saturates; delivered messages/s, and per core from the relay
//     process's own CPU time (/proc/PID/stat) over the measured window;
//   - latency p50/p99 at one equal load, half of what the baseline sustains;
//   - memory per idle connection: RSS and PSS growth of the relay process
//     over K connected, joined, idle clients, divided by K;
//   - 50,000 concurrent WebSocket connections held by kelvarin-relay: by a
//     cluster of --hold-nodes nodes (3) sharing one client port through
//     SO_REUSEPORT, since one process may open only so many descriptors
//     (the open-file limit); the load is split over several load-generator
//     processes for the same reason. --hold-nodes 1 holds them in one relay.
// Both relays run with their in-memory store and with the per-connection
// event-rate limit off (a benchmark client sends far faster than a person).
//
// It builds nothing: pass paths or build first (cmake --build --preset test).
// Usage: node bench/relay-bench.mjs [--build-dir build/test] [--relay BIN]
//   [--loadgen BIN] [--connections N] [--rooms R] [--rates R1,R2,...]
//   [--relay-threads T] [--loadgen-threads T] [--window S] [--settle S]
//   [--idle-connections K] [--hold-connections N] [--hold-seconds S]
//   [--latency-seconds S] [--payload BYTES] [--skip-hold] [--loadgen-sleeps] [--json FILE]
//   [--hold-nodes K] [--hold-loadgens L] [--hold-only] [--only memory,throughput,latency,hold]
// --only runs just the named parts (default: all of them; --hold-only is
// --only hold); latency without throughput uses the first --rates value as
// its load.
// The load generator's threads busy-poll unless --loadgen-sleeps: a receiver
// asleep in epoll makes each relay write also pay for waking it, which would
// then count as the relay's CPU time and latency.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { get as httpGet } from 'node:http';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');

const allParts = ['memory', 'throughput', 'latency', 'hold'];

function parseArgs(argv) {
  const o = {
    buildDir: join(root, 'build/test'),
    relay: null,
    loadgen: null,
    baseline: join(here, 'baseline/relay.mjs'),
    connections: 1000,
    rooms: 100,
    // Messages sent per second; each reaches every member of its room.
    rates: [1000, 1500, 2000, 3000, 4000, 6000, 8000, 12000, 16000, 24000, 32000, 48000, 64000, 96000, 128000],
    relayThreads: 4,
    loadgenThreads: 6,
    window: 3,
    settle: 1.5,
    idleConnections: 10000,
    holdConnections: 50000,
    holdSeconds: 10,
    latencySeconds: 8,
    payload: 96,
    skipHold: false,
    holdNodes: 3,
    holdLoadgens: 0, // 0: enough that none needs more than 15,000 connections
    // The load generator's threads spin rather than sleep (see relay-loadgen
    // --busy-poll), so neither relay pays for waking a sleeping receiver.
    busyPoll: true,
    json: null,
    parts: new Set(allParts),
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const number = () => {
      const v = Number(value());
      if (!Number.isFinite(v) || v <= 0) throw new Error(`${a} takes a positive number`);
      return v;
    };
    if (a === '--build-dir') o.buildDir = resolve(value());
    else if (a === '--relay') o.relay = resolve(value());
    else if (a === '--loadgen') o.loadgen = resolve(value());
    else if (a === '--baseline') o.baseline = resolve(value());
    else if (a === '--connections') o.connections = number();
    else if (a === '--rooms') o.rooms = number();
    else if (a === '--rates') o.rates = value().split(',').map(Number);
    else if (a === '--relay-threads') o.relayThreads = number();
    else if (a === '--loadgen-threads') o.loadgenThreads = number();
    else if (a === '--window') o.window = number();
    else if (a === '--settle') o.settle = number();
    else if (a === '--idle-connections') o.idleConnections = number();
    else if (a === '--hold-connections') o.holdConnections = number();
    else if (a === '--hold-seconds') o.holdSeconds = number();
    else if (a === '--latency-seconds') o.latencySeconds = number();
    else if (a === '--payload') o.payload = number();
    else if (a === '--skip-hold') o.skipHold = true;
    else if (a === '--hold-nodes') o.holdNodes = number();
    else if (a === '--hold-loadgens') o.holdLoadgens = number();
    else if (a === '--hold-only') o.parts = new Set(['hold']);
    else if (a === '--loadgen-sleeps') o.busyPoll = false;
    else if (a === '--json') o.json = resolve(value());
    else if (a === '--only') {
      const parts = value().split(',').filter(Boolean);
      const unknown = parts.filter((p) => !allParts.includes(p));
      if (unknown.length || parts.length === 0) throw new Error(`--only takes some of ${allParts.join(',')}`);
      o.parts = new Set(parts);
    } else if (a === '--help' || a === '-h') {
      process.stdout.write(
        readFileSync(fileURLToPath(import.meta.url), 'utf8')
          .split('\nimport ')[0]
          .replace(/^#!.*\n/, '') + '\n',
      );
      process.exit(0);
    } else throw new Error(`unknown argument: ${a}`);
  }
  o.relay ??= join(o.buildDir, 'relay/kelvarin-relay');
  o.loadgen ??= join(o.buildDir, 'bench/loadgen/relay-loadgen');
  if (o.rates.some((r) => !(r > 0))) throw new Error('--rates takes positive numbers');
  if (o.skipHold) o.parts.delete('hold');
  return o;
}

const log = (text) => process.stderr.write(`relay-bench: ${text}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Real RSA-OAEP public keys (SPKI, Base64), made once per run and reused.
async function makeKeys(dir, count = 4) {
  const keys = [];
  for (let i = 0; i < count; i++) {
    const pair = await crypto.subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    keys.push(Buffer.from(await crypto.subtle.exportKey('spki', pair.publicKey)).toString('base64'));
  }
  const file = join(dir, 'public-keys.txt');
  writeFileSync(file, `${keys.join('\n')}\n`);
  return file;
}

// The open-file limit the relays start with: raised with prlimit(1) when the
// machine lets us, so a relay can hold every benchmark connection.
function fileLimitPrefix(wanted) {
  const probe = spawnSync('prlimit', [`--nofile=${wanted}:${wanted}`, 'true']);
  if (probe.status === 0) return { prefix: ['prlimit', `--nofile=${wanted}:${wanted}`, '--'], limit: wanted };
  const soft = Number(spawnSync('sh', ['-c', 'ulimit -n']).stdout.toString().trim());
  log(`cannot raise the open-file limit to ${wanted}; relays keep ${soft}`);
  return { prefix: [], limit: soft };
}

async function startServer(kind, opts, files) {
  const common = ['--listen', '127.0.0.1:0'];
  const [cmd, ...args] =
    kind === 'kelvarin'
      ? [
          ...files.prefix,
          opts.relay,
          ...common,
          '--store',
          'memory',
          '--event-rate',
          '0',
          '--threads',
          String(opts.relayThreads),
          '--password-failures',
          '0',
          '--room-creations',
          '0',
        ]
      : [...files.prefix, process.execPath, opts.baseline, ...common, '--store', 'memory', '--event-rate', '0'];
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`${kind} relay did not start:\n${stderr}`)), 15000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /listening on [^\s]+:(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${kind} relay exited (${code ?? signal}) before listening:\n${stderr}`));
    });
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return {
    kind,
    port,
    pid: child.pid,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Runs the load generator against one relay; resolves with its JSON lines.
function runLoadgen(opts, server, keysFile, extra) {
  const args = [
    '--target',
    `127.0.0.1:${server.port}`,
    '--keys',
    keysFile,
    '--relay-pid',
    String(server.pid),
    '--threads',
    String(opts.loadgenThreads),
    '--payload',
    String(opts.payload),
    ...(opts.busyPoll ? ['--busy-poll'] : []),
    ...extra,
  ];
  return spawnLoadgen(opts, args, (record) => {
    if (record.type === 'step') {
      log(
        `  ${server.kind}: ${Math.round(record.sent_per_s)} msg/s sent -> ${Math.round(record.delivered_per_s)} delivered/s, ` +
          `p99 ${fmtMs(record.p99_us)}, relay ${record.relay_cores.toFixed(2)} cores${record.saturated ? ' (saturated)' : ''}`,
      );
    }
  });
}

const fmtMs = (us) => (us == null ? 'n/a' : `${(us / 1000).toFixed(2)} ms`);
const fmtInt = (n) => (n == null ? 'n/a' : Math.round(n).toLocaleString('en-US'));
const fmtKib = (kib) => (kib == null ? 'n/a' : `${kib.toFixed(1)} KiB`);

// A step the relay kept up with: (nearly) everything delivered, no queue building.
const sustained = (s) => !s.saturated && s.delivered_ratio >= 0.95 && s.p99_us < 100000;

async function scenario(kind, opts, files, extra) {
  const server = await startServer(kind, opts, files);
  try {
    return await runLoadgen(opts, server, files.keys, extra);
  } finally {
    await server.stop();
  }
}

async function throughput(kind, opts, files) {
  log(`${kind}: throughput, ${opts.connections} connections in ${opts.rooms} rooms`);
  const lines = await scenario(kind, opts, files, [
    '--mode',
    'traffic',
    '--connections',
    String(opts.connections),
    '--rooms',
    String(opts.rooms),
    '--rates',
    opts.rates.join(','),
    '--settle',
    String(opts.settle),
    '--window',
    String(opts.window),
  ]);
  const steps = lines.filter((l) => l.type === 'step');
  if (steps.length === 0) throw new Error(`${kind}: no throughput figures`);
  const best = steps.reduce((a, b) => (b.delivered_per_s > a.delivered_per_s ? b : a));
  const kept = steps.filter(sustained);
  return {
    steps,
    best,
    perCore: best.delivered_per_s / best.relay_cores,
    maxSustainedRate: kept.length ? Math.max(...kept.map((s) => s.rate)) : null,
    reachedEnd: !steps.at(-1).saturated,
  };
}

async function latency(kind, opts, files, rate) {
  log(`${kind}: latency at ${rate} messages/s`);
  const lines = await scenario(kind, opts, files, [
    '--mode',
    'traffic',
    '--connections',
    String(opts.connections),
    '--rooms',
    String(opts.rooms),
    '--rates',
    String(rate),
    '--settle',
    String(opts.settle),
    '--window',
    String(opts.latencySeconds),
    '--no-stop',
  ]);
  return lines.find((l) => l.type === 'step');
}

async function idleMemory(kind, opts, files) {
  const k = opts.idleConnections;
  log(`${kind}: memory over ${k} idle connections`);
  const lines = await scenario(kind, opts, files, [
    '--mode',
    'idle',
    '--connections',
    String(k),
    '--rooms',
    String(Math.max(1, Math.round(k / 10))),
    '--idle-settle',
    '3',
  ]);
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

// Starts a relay process and waits for its "listening on" line; the process's
// standard error stays readable through stderr().
function startProcess(name, argv, env = process.env) {
  const [cmd, ...args] = argv;
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const ready = new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${stderr}`)), 15000);
    const check = () => {
      const m = /listening on [^\s]+:(\d+)/.exec(stderr);
      if (!m) return;
      clearTimeout(timer);
      child.stderr.off('data', check);
      resolvePort(Number(m[1]));
    };
    child.stderr.on('data', check);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}) before listening:\n${stderr}`));
    });
  });
  return ready.then((port) => ({
    name,
    port,
    pid: child.pid,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  }));
}

async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// `count` relay nodes of one cluster on one client port (SO_REUSEPORT),
// started highest id first: a node dials the higher ids, so they must listen.
async function startCluster(opts, files, count) {
  const secretFile = join(files.dir, 'cluster-secret');
  writeFileSync(secretFile, randomBytes(32).toString('base64'), { mode: 0o600 });
  const nodes = [];
  let clientPort = 0;
  try {
    for (let id = count; id >= 1; id--) {
      const args = [
        '--listen',
        `127.0.0.1:${clientPort}`,
        '--reuse-port',
        '--store',
        'sqlite',
        '--data-dir',
        join(files.dir, 'cluster-data'),
        '--event-rate',
        '0',
        '--password-failures',
        '0',
        '--room-creations',
        '0',
        '--threads',
        String(opts.relayThreads),
        '--node-id',
        String(id),
        '--cluster-secret-file',
        secretFile,
      ];
      if (id > 1) args.push('--node-listen', '127.0.0.1:0');
      for (const n of nodes) args.push('--node-peer', `${n.id}@127.0.0.1:${n.nodePort}`);
      const node = await startProcess(`node ${id}`, [...files.prefix, opts.relay, ...args]);
      clientPort = node.port;
      node.id = id;
      if (id > 1) {
        await until(() => /node links on [^\s]+:(\d+)/.test(node.stderr()), `node ${id}'s link port`);
        node.nodePort = Number(/node links on [^\s]+:(\d+)/.exec(node.stderr())[1]);
      }
      nodes.push(node);
    }
    const linked = (node) =>
      new Set([...node.stderr().matchAll(/node link with node (\d+) up/g)].map((m) => m[1])).size;
    await until(() => nodes.every((n) => linked(n) === count - 1), 'every node linked to every other');
  } catch (error) {
    await Promise.all(nodes.map((n) => n.stop()));
    throw error;
  }
  return nodes;
}

const procStatus = (pid, field) => {
  const m = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : null;
};
const openFiles = (pid) => readdirSync(`/proc/${pid}/fd`).length;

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

// Each node's own view: its connections, the members it knows on the other
// nodes, and how many of its node links ended since it started (a heartbeat
// timeout as much as a peer that closed). Asks until every node has answered
// once (or gives up).
async function clusterViews(port, count) {
  const views = new Map();
  const value = (text, name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(text)?.[1] ?? NaN);
  for (let i = 0; i < 60 && views.size < count; i++) {
    const text = await metricsOnce(port);
    views.set(value(text, 'kelvarin_relay_cluster_node_id'), {
      connections: value(text, 'kelvarin_relay_connections'),
      remote: value(text, 'kelvarin_relay_cluster_remote_members'),
      linksLost: value(text, 'kelvarin_relay_cluster_links_lost_total'),
    });
  }
  return views;
}

// One relay-loadgen; resolves with its JSON lines, and `onLine` sees each as it comes.
function spawnLoadgen(opts, args, onLine) {
  const child = spawn(opts.loadgen, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      const record = JSON.parse(line);
      lines.push(record);
      onLine(record);
    } catch {
      log(`loadgen: ${line}`);
    }
  });
  createInterface({ input: child.stderr }).on('line', (line) => log(`  ${line}`));
  return new Promise((resolveRun, reject) => {
    child.once('exit', (code, signal) => {
      if (code === 0) resolveRun(lines);
      else reject(new Error(`relay-loadgen exited with ${code ?? signal}`));
    });
  });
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
    const sources = Math.max(2, Math.ceil(n / 10000));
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
            '--target',
            `127.0.0.1:${nodes[0].port}`,
            '--keys',
            files.keys,
            '--threads',
            String(Math.max(1, Math.floor(opts.loadgenThreads / 2))),
            '--mode',
            'idle',
            '--connections',
            String(count),
            '--rooms',
            String(Math.max(1, Math.round(count / 10))),
            '--idle-settle',
            '1',
            '--hold',
            String(opts.holdSeconds + 20),
            '--connect-concurrency',
            '1024',
            '--sources',
            String(sources),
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
          rssKib: procStatus(node.pid, 'VmRSS'),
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
      perNode: low.map((node) => ({ ...node, view: views.get(node.id) })),
      rssKib: Math.max(...low.map((node) => node.rssKib)),
      // Node links that ended under the load would have cost members; each
      // end counts once on either side. Unknown when a node never answered.
      linksLost: views.size === nodes.length ? [...views.values()].reduce((sum, v) => sum + v.linksLost, 0) : null,
    };
  } finally {
    await Promise.all(nodes.map((node) => node.stop()));
  }
}

async function hold(opts, files) {
  if (opts.holdNodes > 1) return clusterHold(opts, files);
  // Each process (relay, load generator) needs a descriptor per connection.
  const n = Math.min(opts.holdConnections, files.limit - 300);
  log(`kelvarin: holding ${n} WebSocket connections for ${opts.holdSeconds} s`);
  const lines = await scenario('kelvarin', opts, files, [
    '--mode',
    'idle',
    '--connections',
    String(n),
    '--rooms',
    String(Math.max(1, Math.round(n / 10))),
    '--idle-settle',
    '1',
    '--hold',
    String(opts.holdSeconds),
    '--connect-concurrency',
    '1024',
    '--sources',
    String(Math.max(2, Math.ceil(n / 10000))),
  ]);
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

function machine() {
  const model = cpus()[0]?.model ?? 'unknown CPU';
  const nproc = spawnSync('nproc').stdout?.toString().trim() ?? String(cpus().length);
  const mem = /MemTotal:\s+(\d+)/.exec(readFileSync('/proc/meminfo', 'utf8'));
  return {
    model,
    nproc: Number(nproc),
    memGiB: mem ? Number(mem[1]) / 1048576 : null,
    kernel: readFileSync('/proc/sys/kernel/osrelease', 'utf8').trim(),
  };
}

function table(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  return rows
    .map((r, i) => {
      const line = r
        .map((cell, c) => (c === 0 ? String(cell).padEnd(widths[c]) : String(cell).padStart(widths[c])))
        .join('  ');
      return i === 0 ? `${line}\n${widths.map((w) => '-'.repeat(w)).join('  ')}` : line;
    })
    .join('\n');
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  for (const [what, path] of [
    ['relay', opts.relay],
    ['loadgen', opts.loadgen],
    ['baseline', opts.baseline],
  ]) {
    if (!existsSync(path)) throw new Error(`${what} not found at ${path}; build first (cmake --build --preset test)`);
  }
  const dir = mkdtempSync(join(tmpdir(), 'relay-bench-'));
  const wantedFiles =
    Math.max(opts.connections, opts.idleConnections, opts.parts.has('hold') ? opts.holdConnections : 0) + 4096;
  const files = { dir, keys: await makeKeys(dir), ...fileLimitPrefix(wantedFiles) };
  const host = machine();
  log(
    `${host.nproc} CPUs (${host.model}); relay threads ${opts.relayThreads}, load generator threads ${opts.loadgenThreads}`,
  );

  const results = { machine: host, options: opts, baseline: {}, kelvarin: {} };
  try {
    const run = (part) => opts.parts.has(part);
    if (run('memory'))
      for (const kind of ['baseline', 'kelvarin']) results[kind].memory = await idleMemory(kind, opts, files);
    if (run('throughput'))
      for (const kind of ['baseline', 'kelvarin']) results[kind].throughput = await throughput(kind, opts, files);
    if (run('latency')) {
      const baseRate = results.baseline.throughput?.maxSustainedRate ?? opts.rates[0];
      const equalRate = Math.max(100, Math.round(baseRate / 2));
      results.equalRate = equalRate;
      for (const kind of ['baseline', 'kelvarin']) results[kind].latency = await latency(kind, opts, files, equalRate);
    }
    if (run('hold')) {
      if (opts.holdNodes === 1 && files.limit < opts.holdConnections + 300)
        log(`the open-file limit (${files.limit}) is below ${opts.holdConnections} connections`);
      results.kelvarin.hold = await hold(opts, files);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  if (opts.json) writeFileSync(opts.json, JSON.stringify(results, null, 2));
  report(results, opts);
}

function report(r, opts) {
  const b = r.baseline;
  const k = r.kelvarin;
  const fanout = opts.connections / opts.rooms;
  const out = [];
  out.push(
    `Machine: ${r.machine.nproc} CPUs, ${r.machine.model}, ${r.machine.memGiB?.toFixed(0)} GiB, Linux ${r.machine.kernel}`,
  );
  out.push(
    `Relays: kelvarin-relay --threads ${opts.relayThreads} --store memory --event-rate 0; baseline (Node ${process.version}, socket.io) --store memory --event-rate 0`,
  );
  if (b.throughput || b.latency) {
    out.push(
      `Load: ${opts.connections} WebSocket connections in ${opts.rooms} rooms (${fanout} members each), ${opts.payload}-byte ciphertexts, ` +
        `relay-loadgen with ${opts.loadgenThreads} threads; windows of ${opts.window} s after ${opts.settle} s settling`,
    );
  }
  out.push('');
  if (b.throughput) {
    out.push('Throughput steps (sent msg/s -> delivered msg/s, p99, relay cores):');
    for (const kind of ['baseline', 'kelvarin']) {
      out.push(
        `  ${kind}: ` +
          r[kind].throughput.steps
            .map(
              (s) =>
                `${fmtInt(s.sent_per_s)}->${fmtInt(s.delivered_per_s)} (${fmtMs(s.p99_us)}, ${s.relay_cores.toFixed(2)})${s.saturated ? '*' : ''}`,
            )
            .join(', '),
      );
    }
    out.push('  (* = saturated: under 90 % delivered, p99 over 1 s, or sends had to be dropped)');
    for (const kind of ['baseline', 'kelvarin']) {
      const t = r[kind].throughput;
      if (t.reachedEnd) out.push(`  note: ${kind} did not saturate within --rates; its maximum is higher than shown`);
      if (!opts.busyPoll && t.best.loadgen_cores > 0.85 * opts.loadgenThreads)
        out.push(`  note: the load generator was near its own CPU limit in the ${kind} peak step`);
    }
    out.push('');
  }
  const rows = [['figure', 'baseline', 'kelvarin-relay', 'ratio', 'goal', 'met']];
  const ratio = (x, y) => (x && y ? x / y : null);
  if (b.throughput) {
    const perCoreRatio = ratio(k.throughput.perCore, b.throughput.perCore);
    rows.push([
      'peak delivered msg/s',
      fmtInt(b.throughput.best.delivered_per_s),
      fmtInt(k.throughput.best.delivered_per_s),
      `${ratio(k.throughput.best.delivered_per_s, b.throughput.best.delivered_per_s)?.toFixed(2)}x`,
      '',
      '',
    ]);
    rows.push([
      '  relay CPU cores at peak',
      b.throughput.best.relay_cores.toFixed(2),
      k.throughput.best.relay_cores.toFixed(2),
      '',
      '',
      '',
    ]);
    rows.push([
      'delivered msg/s per core',
      fmtInt(b.throughput.perCore),
      fmtInt(k.throughput.perCore),
      `${perCoreRatio?.toFixed(2)}x`,
      '>= 10x',
      perCoreRatio >= 10 ? 'yes' : 'NO',
    ]);
  }
  if (b.latency) {
    const p99Ratio = ratio(k.latency.p99_us, b.latency.p99_us);
    rows.push([
      `p50 latency at ${fmtInt(r.equalRate)} msg/s`,
      fmtMs(b.latency.p50_us),
      fmtMs(k.latency.p50_us),
      `${ratio(k.latency.p50_us, b.latency.p50_us)?.toFixed(2)}x`,
      '',
      '',
    ]);
    rows.push([
      `p99 latency at ${fmtInt(r.equalRate)} msg/s`,
      fmtMs(b.latency.p99_us),
      fmtMs(k.latency.p99_us),
      `${p99Ratio?.toFixed(2)}x`,
      '<= 0.33x',
      p99Ratio <= 1 / 3 ? 'yes' : 'NO',
    ]);
    rows.push([
      '  delivered at that load',
      fmtInt(b.latency.delivered_per_s),
      fmtInt(k.latency.delivered_per_s),
      '',
      '',
      '',
    ]);
  }
  if (b.memory) {
    const rssRatio = ratio(k.memory.rssPerConn, b.memory.rssPerConn);
    const pssRatio = ratio(k.memory.pssPerConn, b.memory.pssPerConn);
    rows.push([
      `RSS per idle connection (${fmtInt(opts.idleConnections)})`,
      fmtKib(b.memory.rssPerConn),
      fmtKib(k.memory.rssPerConn),
      `${rssRatio?.toFixed(2)}x`,
      '<= 0.25x',
      rssRatio <= 0.25 ? 'yes' : 'NO',
    ]);
    rows.push([
      'PSS per idle connection',
      fmtKib(b.memory.pssPerConn),
      fmtKib(k.memory.pssPerConn),
      `${pssRatio?.toFixed(2)}x`,
      '<= 0.25x',
      pssRatio <= 0.25 ? 'yes' : 'NO',
    ]);
  }
  if (k.hold) {
    const where = k.hold.nodes > 1 ? ` (${k.hold.nodes} nodes)` : '';
    rows.push([
      `connections held ${opts.holdSeconds} s${where}`,
      '-',
      `${fmtInt(k.hold.held)} of ${fmtInt(k.hold.tried)}`,
      '',
      '>= 50,000',
      k.hold.held >= 50000 ? 'yes' : 'NO',
    ]);
    rows.push([
      `  connect+join time, ${k.hold.nodes > 1 ? 'largest node' : 'relay'} RSS`,
      '-',
      `${k.hold.connectSeconds.toFixed(1)} s, ${k.hold.rssKib > 0 ? (k.hold.rssKib / 1024).toFixed(0) : 'n/a'} MiB`,
      '',
      '',
      '',
    ]);
  }
  out.push(table(rows));
  if (k.hold?.nodes > 1) out.push(...holdReport(k.hold, opts).slice(1));
  if (k.hold && k.hold.tried < k.hold.wanted) {
    out.push(
      `note: the open-file limit here is ${k.hold.fileLimit} per process and cannot be raised (no CAP_SYS_RESOURCE), ` +
        `so ${fmtInt(k.hold.wanted)} connections cannot be opened; ${fmtInt(k.hold.tried)} were tried`,
    );
  }
  process.stdout.write(`${out.join('\n')}\n`);
}

function holdReport(h, opts) {
  const out = [
    `Connections held for ${opts.holdSeconds} s: ${fmtInt(h.held)} of ${fmtInt(h.tried)} ` +
      `(${fmtInt(h.joined)} joined, ${fmtInt(h.failed)} failed, connect+join ${h.connectSeconds.toFixed(1)} s)`,
  ];
  if (h.nodes > 1) {
    out.push(
      `Cluster hold: ${h.nodes} relay nodes sharing one port (SO_REUSEPORT), ${h.loadgens} load generators; ` +
        `descriptors the nodes opened for them (lowest sample): ${fmtInt(h.heldOnNodes)}`,
    );
    out.push(
      `  node links lost during the run (both ends counted): ${h.linksLost ?? 'unknown (a node did not answer /metrics)'}`,
    );
    for (const node of h.perNode) {
      const view = node.view
        ? `; its view: ${fmtInt(node.view.connections)} clients here + ${fmtInt(node.view.remote)} ` +
          `members on other nodes = ${fmtInt(node.view.connections + node.view.remote)}`
        : '';
      out.push(
        `  node ${node.id}: ${fmtInt(node.connections)} connections, RSS ${(node.rssKib / 1024).toFixed(0)} MiB ` +
          `(${((node.rssKib * 1024) / Math.max(1, node.connections) / 1024).toFixed(1)} KiB per connection, all in)${view}`,
      );
    }
  }
  return out;
}

main().catch((error) => {
  log(error.stack ?? String(error));
  process.exit(1);
});
