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
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { get as httpGet } from 'node:http';

import { startRedis } from '../relay/tests/integration/support/redis.mjs';
import { makeKeys } from './lib/keys.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');

// cluster starts a redis-server: only when asked for.
const allParts = ['memory', 'throughput', 'latency', 'table', 'floor', 'store', 'hold', 'cluster'];
const defaultParts = ['memory', 'table', 'floor', 'hold'];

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
    busyPoll: false,
    json: null,
    parts: new Set(defaultParts),
    relayCpus: null,
    relayArgs: [],
    redisFsync: 'always',
    loadgenCpus: null,
    fixedLoad: 750000,
    tableThreads: [1, 2, 4, 8],
    storeOfferedOnly: false,
    storeLoad: 200000,
    floorRate: 14000,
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
    else if (a === '--loadgen-busy-poll') o.busyPoll = true;
    else if (a === '--redis-fsync') o.redisFsync = value();
    else if (a === '--relay-cpus') o.relayCpus = value();
    else if (a === '--relay-arg') o.relayArgs.push(value());
    else if (a === '--loadgen-cpus') o.loadgenCpus = value();
    else if (a === '--fixed-load') o.fixedLoad = number();
    else if (a === '--store-offered-only') o.storeOfferedOnly = true;
    else if (a === '--store-load') o.storeLoad = number();
    else if (a === '--floor-rate') o.floorRate = number();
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
  o.floor = join(dirname(o.loadgen), 'loopback-floor');
  if (o.rates.some((r) => !(r > 0))) throw new Error('--rates takes positive numbers');
  if (o.skipHold) o.parts.delete('hold');
  // A quarter of the machine for the relay, the rest for the load generator,
  // which costs several times the relay per message.
  const n = cpus().length;
  const relayShare = Math.max(1, Math.floor(n / 4));
  o.relayCpus ??= n >= 4 ? `0-${relayShare - 1}` : null;
  o.loadgenCpus ??= n >= 4 ? `${relayShare}-${n - 1}` : null;
  return o;
}

const log = (text) => process.stderr.write(`relay-bench: ${text}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The open-file limit the relays start with: raised with prlimit(1) when the
// machine lets us, so a relay can hold every benchmark connection.
function fileLimitPrefix(wanted) {
  const probe = spawnSync('prlimit', [`--nofile=${wanted}:${wanted}`, 'true']);
  if (probe.status === 0) return { prefix: ['prlimit', `--nofile=${wanted}:${wanted}`, '--'], limit: wanted };
  const soft = Number(spawnSync('sh', ['-c', 'ulimit -n']).stdout.toString().trim());
  log(`cannot raise the open-file limit to ${wanted}; relays keep ${soft}`);
  return { prefix: [], limit: soft };
}

const pinned = (list) => (list ? ['taskset', '-c', list] : []);

// Node `i`'s own CPUs out of --relay-cpus, --relay-threads of them, so that
// nodes added to a cluster bring CPUs of their own; the whole list when it
// has too few.
function nodeCpus(opts, i) {
  if (!opts.relayCpus) return null;
  const cpus = opts.relayCpus.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, k) => from + k);
  });
  const share = opts.relayThreads;
  return cpus.length >= (i + 1) * share ? cpus.slice(i * share, (i + 1) * share).join(',') : opts.relayCpus;
}

// `setup.threads`: 0 leaves the relay its default; `setup.store`: memory or sqlite.
async function startServer(kind, opts, files, setup = {}) {
  const common = ['--listen', '127.0.0.1:0'];
  const threads = setup.threads ?? opts.relayThreads;
  const store = setup.store ?? 'memory';
  const storeArgs =
    store === 'sqlite'
      ? ['--store', 'sqlite', '--data-dir', mkdtempSync(join(files.dir, 'data-'))]
      : ['--store', 'memory'];
  const [cmd, ...args] =
    kind === 'kelvarin'
      ? [
          ...files.prefix,
          ...pinned(opts.relayCpus),
          opts.relay,
          ...common,
          ...storeArgs,
          '--event-rate',
          '0',
          ...(threads ? ['--threads', String(threads)] : []),
          '--password-failures',
          '0',
          '--room-creations',
          '0',
          ...opts.relayArgs,
        ]
      : [
          ...files.prefix,
          ...pinned(opts.relayCpus),
          process.execPath,
          opts.baseline,
          ...common,
          '--store',
          'memory',
          '--event-rate',
          '0',
        ];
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

// The load generator's arguments for a traffic run: each of `rates`
// (messages/s) held for `window` seconds after the common settling time;
// `noStop` holds the last one even when the relay falls behind.
function trafficArgs({ connections, rooms, rates, window, noStop = false }, opts) {
  return [
    '--mode',
    'traffic',
    '--connections',
    String(connections),
    '--rooms',
    String(rooms),
    '--rates',
    rates.join(','),
    '--settle',
    String(opts.settle),
    '--window',
    String(window),
    ...(noStop ? ['--no-stop'] : []),
  ];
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

async function scenario(kind, opts, files, extra, setup = {}) {
  const server = await startServer(kind, opts, files, setup);
  try {
    return await runLoadgen(opts, server, files.keys, extra);
  } finally {
    await server.stop();
  }
}

async function throughput(kind, opts, files) {
  log(`${kind}: throughput, ${opts.connections} connections in ${opts.rooms} rooms`);
  const lines = await scenario(kind, opts, files, [
    ...trafficArgs({ connections: opts.connections, rooms: opts.rooms, rates: opts.rates, window: opts.window }, opts),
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
    ...trafficArgs(
      { connections: opts.connections, rooms: opts.rooms, rates: [rate], window: opts.latencySeconds, noStop: true },
      opts,
    ),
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
// joined through a redis-server of their own (stopped with the nodes).
async function startCluster(opts, files, count) {
  const redis = await startRedis(mkdtempSync(join(files.dir, 'redis-')), ['--appendfsync', opts.redisFsync]);
  const nodes = [];
  let clientPort = 0;
  try {
    for (let id = 1; id <= count; id++) {
      const args = [
        '--listen',
        `127.0.0.1:${clientPort}`,
        '--reuse-port',
        '--store',
        'redis',
        '--redis-url',
        redis.url,
        '--event-rate',
        '0',
        '--password-failures',
        '0',
        '--room-creations',
        '0',
        '--threads',
        String(opts.relayThreads),
      ];
      const node = await startProcess(`node ${id}`, [
        ...files.prefix,
        ...pinned(nodeCpus(opts, id - 1)),
        opts.relay,
        ...args,
      ]);
      clientPort = node.port;
      node.id = id;
      nodes.push(node);
    }
    const connected = (node) =>
      /redis commands: connected/.test(node.stderr()) && /redis subscriber: connected/.test(node.stderr());
    await until(() => nodes.every(connected), 'every node connected to Redis');
  } catch (error) {
    await Promise.all(nodes.map((n) => n.stop()));
    await redis.kill();
    throw error;
  }
  nodes.redis = redis;
  return nodes;
}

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

async function stopCluster(nodes) {
  await Promise.all(nodes.map((node) => node.stop()));
  await nodes.redis.kill('SIGTERM');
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

// One relay-loadgen; resolves with its JSON lines, and `onLine` sees each as it comes.
function spawnLoadgen(opts, args, onLine) {
  const [cmd, ...rest] = [...pinned(opts.loadgenCpus), opts.loadgen, ...args];
  const child = spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  // Its CPU, sampled while it runs: /proc forgets it at its exit.
  const first = ticksOf(child.pid);
  const sampler = setInterval(() => {
    const t = ticksOf(child.pid);
    if (t > 0) lines.loadgenTicks = t - first;
  }, 100);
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
      clearInterval(sampler);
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

// One throughput run of the load generator against `port`; `pids` are the
// relay processes whose CPU time is added up.
// A process's user and system CPU so far, in clock ticks (0 once it is gone).
function ticksOf(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}

// `others`: more processes whose cores are reported apart (e.g. redis-server);
// `hooks.ready` runs once every connection has joined, before the first
// step; `hooks.step` after each step.
async function stepsAgainst(label, opts, files, port, pids, others = {}, hooks = {}) {
  const cpu = () => pids.reduce((sum, pid) => sum + ticksOf(pid), 0);
  const before = cpu();
  const beforeEach = pids.map(ticksOf);
  const beforeOthers = Object.fromEntries(Object.entries(others).map(([k, pid]) => [k, ticksOf(pid)]));
  const started = Date.now();
  // Cores over each step (its settling and its window), as the steps end.
  let mark = { at: started, nodes: beforeEach, others: beforeOthers };
  const stepCores = () => {
    const now = {
      at: Date.now(),
      nodes: pids.map(ticksOf),
      others: Object.fromEntries(Object.entries(others).map(([k, pid]) => [k, ticksOf(pid)])),
    };
    const s = (now.at - mark.at) / 1000;
    const out = {
      nodes: now.nodes.map((t, i) => (t - mark.nodes[i]) / 100 / s),
      others: Object.fromEntries(Object.entries(now.others).map(([k, t]) => [k, (t - mark.others[k]) / 100 / s])),
    };
    mark = now;
    return out;
  };
  const lines = await spawnLoadgen(
    opts,
    [
      '--target',
      `127.0.0.1:${port}`,
      '--keys',
      files.keys,
      '--threads',
      String(opts.loadgenThreads),
      '--payload',
      String(opts.payload),
      ...(opts.busyPoll ? ['--busy-poll'] : []),
      ...trafficArgs(
        { connections: opts.connections, rooms: opts.rooms, rates: opts.rates, window: opts.window },
        opts,
      ),
    ],
    (record) => {
      if (record.type === 'ready') hooks.ready?.();
      if (record.type === 'step') {
        hooks.step?.();
        const c = stepCores();
        record.cores = c;
        const more = Object.entries(c.others)
          .map(([k, v]) => `, ${k} ${v.toFixed(2)}`)
          .join('');
        log(
          `  ${label}: ${Math.round(record.sent_per_s)} msg/s sent -> ${Math.round(record.delivered_per_s)} delivered/s, ` +
            `p99 ${fmtMs(record.p99_us)}${record.saturated ? ' (saturated)' : ''}; ` +
            `cores: node${c.nodes.length > 1 ? 's' : ''} ${c.nodes.map((v) => v.toFixed(2)).join(' / ')}${more}`,
        );
      }
    },
  );
  const seconds = (Date.now() - started) / 1000;
  const cores = (cpu() - before) / 100 / seconds;
  const nodeCores = pids.map((pid, i) => (ticksOf(pid) - beforeEach[i]) / 100 / seconds);
  const otherCores = Object.fromEntries(
    Object.entries(others).map(([k, pid]) => [k, (ticksOf(pid) - beforeOthers[k]) / 100 / seconds]),
  );
  otherCores.loadgen = (lines.loadgenTicks ?? 0) / 100 / seconds;
  const steps = lines.filter((l) => l.type === 'step');
  if (steps.length === 0) throw new Error(`${label}: no throughput figures`);
  const best = steps.reduce((a, b) => (b.delivered_per_s > a.delivered_per_s ? b : a));
  const kept = steps.filter(sustained);
  return {
    label,
    steps,
    best,
    first: steps[0],
    cores,
    nodeCores,
    otherCores,
    maxSustained: kept.length ? kept.at(-1) : null,
  };
}

// One SQLite relay beside 1, 2 and 3 nodes on Redis, all on one port.
async function cluster(opts, files) {
  const runs = [];
  const sqliteDir = mkdtempSync(join(files.dir, 'sqlite-'));
  const single = await startProcess('sqlite relay', [
    ...files.prefix,
    ...pinned(nodeCpus(opts, 0)),
    opts.relay,
    '--listen',
    '127.0.0.1:0',
    '--store',
    'sqlite',
    '--data-dir',
    sqliteDir,
    '--event-rate',
    '0',
    '--password-failures',
    '0',
    '--threads',
    String(opts.relayThreads),
  ]);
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

function clusterReport(runs, opts) {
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

// ------------------------------------------------------------------ table

// One offered load held for the latency window: the step's figures.
async function offered(kind, opts, files, { deliveries, fanout, connections, threads, store }) {
  const rooms = Math.max(1, Math.round(connections / fanout));
  const rate = Math.max(1, Math.round(deliveries / fanout));
  const label = `${kind}${store === 'sqlite' ? ' sqlite' : ''}${kind === 'kelvarin' ? ` threads ${threads || 'default'}` : ''}`;
  log(`${label}: ${fmtInt(deliveries)} deliveries/s offered, ${connections} connections in rooms of ${fanout}`);
  const lines = await scenario(
    kind,
    opts,
    files,
    trafficArgs({ connections, rooms, rates: [rate], window: opts.latencySeconds, noStop: true }, opts),
    { threads, store },
  );
  const step = lines.find((l) => l.type === 'step');
  if (!step) throw new Error(`${label}: no figures`);
  return { ...step, perCore: step.delivered_per_s / step.relay_cores };
}

// The send rate stepped up until the relay saturates; its best step.
async function saturation(kind, opts, files, { fanout, threads, store }) {
  const deliveries =
    kind === 'baseline'
      ? [10000, 20000, 40000, 60000, 80000, 120000, 160000, 240000]
      : [50000, 100000, 200000, 400000, 600000, 800000, 1200000, 1600000, 2400000, 3200000, 4800000];
  const rooms = Math.max(1, Math.round(opts.connections / fanout));
  const label = `${kind}${store === 'sqlite' ? ' sqlite' : ''}`;
  log(`${label}: saturation, ${opts.connections} connections in rooms of ${fanout}`);
  const lines = await scenario(
    kind,
    opts,
    files,
    [
      ...trafficArgs(
        {
          connections: opts.connections,
          rooms,
          rates: deliveries.map((d) => Math.round(d / fanout)),
          window: opts.window,
        },
        opts,
      ),
    ],
    { threads, store },
  );
  const steps = lines.filter((l) => l.type === 'step');
  if (steps.length === 0) throw new Error(`${label}: no throughput figures`);
  const best = steps.reduce((a, b) => (b.delivered_per_s > a.delivered_per_s ? b : a));
  return { steps, best, perCore: best.delivered_per_s / best.relay_cores, reachedEnd: !steps.at(-1).saturated };
}

async function issueTable(opts, files) {
  const t = { saturation: {}, fixed: {}, equal: {} };
  for (const fanout of [10, 50]) {
    t.saturation[fanout] = {
      baseline: await saturation('baseline', opts, files, { fanout }),
      memory: await saturation('kelvarin', opts, files, { fanout, threads: 0 }),
      sqlite: await saturation('kelvarin', opts, files, { fanout, threads: 0, store: 'sqlite' }),
    };
  }
  for (const threads of opts.tableThreads)
    t.fixed[threads] = await offered('kelvarin', opts, files, {
      deliveries: opts.fixedLoad,
      fanout: 10,
      connections: opts.connections,
      threads,
    });
  // An equal, moderate load: a third of the baseline's peak in rooms of 10.
  t.equalLoad = Math.max(1000, Math.round(t.saturation[10].baseline.best.delivered_per_s / 3 / 1000) * 1000);
  t.equal.baseline = await offered('baseline', opts, files, {
    deliveries: t.equalLoad,
    fanout: 10,
    connections: opts.connections,
  });
  for (const threads of [...opts.tableThreads, 0])
    t.equal[threads] = await offered('kelvarin', opts, files, {
      deliveries: t.equalLoad,
      fanout: 10,
      connections: opts.connections,
      threads,
    });
  t.manySockets = await offered('kelvarin', opts, files, {
    deliveries: 200000,
    fanout: 10,
    connections: 10000,
    threads: 1,
  });
  t.sqlite = await offered('kelvarin', opts, files, {
    deliveries: 200000,
    fanout: 10,
    connections: opts.connections,
    threads: 0,
    store: 'sqlite',
  });
  return t;
}

// The machine's floor under the relay: what a bare send() of one frame to a
// sleeping receiver costs here (loopback-floor, one sender thread on the
// relay's first CPU, receivers on the load generator's), flat out and paced
// at the moderate load, with 1,000 sockets and with 10,000. On loopback the
// receiver's TCP input and wake-up run inside the sender's send(), for the
// relay as for this program, so no relay can deliver a lone frame for less.
async function floorRows(opts, files, moderateRate) {
  const sockets10k = Math.min(10000, Math.floor((files.limit - 256) / 2));
  const steps = [
    { connections: opts.connections, rates: [0, moderateRate] },
    { connections: opts.connections, rates: [0], framesPerSend: 38 },
    { connections: sockets10k, rates: [0] },
  ];
  const firstRelayCpu = opts.relayCpus ? String(opts.relayCpus).split(/[,-]/)[0] : null;
  const rows = [];
  for (const step of steps) {
    log(
      `floor: bare sends, ${step.connections} sockets, ${step.framesPerSend ?? 1} frame(s) per send, ` +
        `rates ${step.rates.map((r) => (r ? `${r}/s` : 'flat out')).join(', ')}`,
    );
    const args = [
      opts.floor,
      '--connections',
      String(step.connections),
      '--receivers',
      String(opts.loadgenThreads),
      '--frames-per-send',
      String(step.framesPerSend ?? 1),
      '--rates',
      step.rates.join(','),
      ...(firstRelayCpu ? ['--sender-cpus', firstRelayCpu] : []),
      ...(opts.loadgenCpus ? ['--receiver-cpus', opts.loadgenCpus] : []),
      ...(opts.busyPoll ? ['--busy-poll'] : []),
    ];
    const [cmd, ...rest] = [...files.prefix, ...args];
    const run = spawnSync(cmd, rest, { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`loopback-floor failed (${run.status ?? run.signal}):\n${run.stderr}`);
    for (const line of run.stdout.split('\n').filter((l) => l.startsWith('{'))) rows.push(JSON.parse(line));
  }
  return { moderateRate, rows };
}

function floorReport(f, t) {
  const find = (connections, frames, rate) =>
    f.rows.find((r) => r.connections === connections && r.frames_per_send === frames && r.rate === rate);
  const us = (r) => `${r.sender_us_per_send.toFixed(1)} us per send`;
  const flat = f.rows.find((r) => r.frames_per_send === 1 && r.rate === 0);
  const paced = find(flat.connections, 1, f.moderateRate);
  const batched = f.rows.find((r) => r.frames_per_send > 1);
  const many = f.rows.filter((r) => r.frames_per_send === 1 && r.rate === 0).at(-1);
  const out = [
    `The machine's floor (loopback-floor: one thread's bare send() of one ${flat.frame_bytes}-byte frame to ` +
      `${flat.busy_poll ? 'BUSY-POLLING' : 'sleeping'} receivers; its CPU per send):`,
    `  ${fmtInt(flat.connections)} sockets, flat out: ${fmtInt(flat.sends_per_s)} sends/s on one core, ${us(flat)}`,
    `  ${fmtInt(paced.connections)} sockets, ${fmtInt(paced.rate)} sends/s: ${paced.sender_cores.toFixed(2)} cores, ${us(paced)}`,
    `  ${fmtInt(batched.connections)} sockets, ${batched.frames_per_send} frames per send, flat out: ` +
      `${fmtInt(batched.sends_per_s * batched.frames_per_send)} frames/s on one core, ${batched.sender_us_per_frame.toFixed(2)} us per frame`,
    `  ${fmtInt(many.connections)} sockets, flat out: ${fmtInt(many.sends_per_s)} sends/s on one core, ${us(many)}`,
  ];
  // What a goal in CPU per delivery needs of a socket's frames, at the flat-out floor.
  const gathering = (usPerDelivery, deliveries, connections) => {
    const frames = flat.sender_us_per_send / usPerDelivery;
    return `${frames.toFixed(1)} frames per send, i.e. ${((frames / (deliveries / connections)) * 1000).toFixed(0)} ms of a socket's frames in each`;
  };
  const one = t?.fixed?.[1];
  if (one) {
    const allowed = (1.3 * one.relay_cores * 1e6) / one.expected_per_s;
    out.push(
      `  the fixed-load goal (1.3x one thread's ${one.relay_cores.toFixed(2)} cores at ${fmtInt(one.expected_per_s)}/s) allows ` +
        `${allowed.toFixed(2)} us per delivery: at the floor that is ${gathering(allowed, one.expected_per_s, flat.connections)}`,
    );
  }
  if (t?.equal?.baseline) {
    const goal = 4 * t.equal.baseline.perCore;
    out.push(
      `  the moderate-load goal (4x the baseline's ${fmtInt(t.equal.baseline.perCore)} deliveries per core) allows ` +
        `${(1e6 / goal).toFixed(1)} us per delivery; a lone frame's send costs ${paced.sender_us_per_send.toFixed(1)} us at that rate`,
    );
  }
  out.push(
    `  200k deliveries/s on one thread at ${fmtInt(many.connections)} sockets needs at least ` +
      `${(200000 / many.sends_per_s).toFixed(1)} frames per send; a socket gets ` +
      `${(200000 / many.connections).toFixed(0)} frames a second, so each send would gather ` +
      `${((many.connections / many.sends_per_s) * 1000).toFixed(0)} ms of them (the average frame waiting half that)`,
  );
  return out;
}

// The table's two SQLite rows, the memory store beside each: the table's
// 200k deliveries/s, then (unless --store-offered-only) saturation in rooms
// of 10 and of 50, memory and SQLite one after the other for each.
async function storeRows(opts, files) {
  const rows = { offered: {}, saturation: {} };
  for (const store of ['memory', 'sqlite'])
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
    for (const store of ['memory', 'sqlite'])
      rows.saturation[fanout][store] = await saturation('kelvarin', opts, files, { fanout, threads: 0, store });
  }
  return rows;
}

function storeReport(rows, opts) {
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
    const r = s.sqlite.best.delivered_per_s / s.memory.best.delivered_per_s;
    const best = (b) =>
      `${fmtInt(b.best.delivered_per_s)}/s on ${b.best.relay_cores.toFixed(2)} cores, p99 ${fmtMs(b.best.p99_us)}` +
      `${b.reachedEnd ? ' (not saturated)' : ''}`;
    out.push(
      `Saturation, rooms of ${fanout}: sqlite ${best(s.sqlite)}; memory ${best(s.memory)}; ` +
        `sqlite ${(r * 100).toFixed(0)} % of memory (goal >= 80 %: ${r >= 0.8 ? 'met' : 'NOT met'})`,
    );
    for (const store of ['memory', 'sqlite'])
      out.push(
        `  ${store} steps: ` +
          s[store].steps
            .map(
              (st) =>
                `${fmtInt(st.expected_per_s)}->${fmtInt(st.delivered_per_s)} (${fmtMs(st.p99_us)}, ${st.relay_cores.toFixed(2)})${st.saturated ? '*' : ''}`,
            )
            .join(' '),
      );
  }
  return out;
}

function tableReport(t, opts, defaultThreads) {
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
    const r = s.sqlite.best.delivered_per_s / s.memory.best.delivered_per_s;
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
      out.push(
        `  rooms of ${fanout}, ${kind}: ` +
          t.saturation[fanout][kind].steps
            .map(
              (s) =>
                `${fmtInt(s.expected_per_s)}->${fmtInt(s.delivered_per_s)} (${fmtMs(s.p99_us)}, ${s.relay_cores.toFixed(2)})${s.saturated ? '*' : ''}`,
            )
            .join(', '),
      );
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

function machine() {
  const model = cpus()[0]?.model ?? 'unknown CPU';
  const nproc = spawnSync('nproc').stdout?.toString().trim() ?? String(cpus().length);
  const mem = /MemTotal:\s+(\d+)/.exec(readFileSync('/proc/meminfo', 'utf8'));
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  return {
    model,
    load,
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
    Math.max(
      opts.connections,
      opts.idleConnections,
      opts.parts.has('hold') ? opts.holdConnections : 0,
      opts.parts.has('floor') ? 20000 : 0, // both ends of 10,000 sockets in one process
    ) + 4096;
  const files = { dir, keys: await makeKeys(dir), ...fileLimitPrefix(wantedFiles) };
  const host = machine();
  log(
    `${host.nproc} CPUs (${host.model}); relay threads ${opts.relayThreads}, load generator threads ${opts.loadgenThreads}; ` +
      `relay on CPUs ${opts.relayCpus ?? 'any'}, load generator on CPUs ${opts.loadgenCpus ?? 'any'}` +
      `${opts.busyPoll ? '; busy-polling receivers' : ''}`,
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
    if (run('table')) results.kelvarin.table = await issueTable(opts, files);
    if (run('floor')) results.floor = await floorRows(opts, files, results.kelvarin.table?.equalLoad ?? opts.floorRate);
    if (run('store')) results.kelvarin.store = await storeRows(opts, files);
    if (run('cluster')) results.cluster = await cluster(opts, files);
    if (run('hold')) {
      if (opts.holdNodes === 1 && files.limit < opts.holdConnections + 300)
        log(`the open-file limit (${files.limit}) is below ${opts.holdConnections} connections`);
      results.kelvarin.hold = await hold(opts, files);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  if (opts.json) writeFileSync(opts.json, JSON.stringify(results, null, 2));
  if (results.cluster) process.stdout.write(`${clusterReport(results.cluster, opts).join('\n')}\n`);
  if (opts.parts.size > 1 || !results.cluster) report(results, opts);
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
    `Relays: kelvarin-relay --store memory --event-rate 0 (--threads ${opts.relayThreads} unless a figure says otherwise); baseline (Node ${process.version}, socket.io) --store memory --event-rate 0`,
  );
  out.push(
    `Pinned: relay on CPUs ${opts.relayCpus ?? 'any'}, load generator (${opts.loadgenThreads} threads) on CPUs ${opts.loadgenCpus ?? 'any'}; ` +
      `load average before the run ${r.machine.load}`,
  );
  out.push(
    opts.busyPoll
      ? 'Receivers: BUSY-POLLING (--loadgen-busy-poll): the cost of waking a sleeping client is hidden'
      : 'Receivers: sleeping in epoll, as real clients do',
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
  if (rows.length > 1) out.push(table(rows));
  if (k.table) {
    out.push('');
    const defaultThreads = opts.relayCpus
      ? opts.relayCpus.split(',').reduce((n, part) => {
          const [a, b] = part.split('-').map(Number);
          return n + (b === undefined ? 1 : b - a + 1);
        }, 0)
      : r.machine.nproc;
    out.push(...tableReport(k.table, opts, defaultThreads));
  }
  if (r.floor) out.push('', ...floorReport(r.floor, k.table));
  if (k.store) out.push('', ...storeReport(k.store, opts));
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
  return out;
}

main().catch((error) => {
  log(error.stack ?? String(error));
  process.exit(1);
});
