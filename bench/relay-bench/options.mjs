// The benchmark's command line: its defaults, its parts, and --help (the
// entry script's opening comment).
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const bench = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const root = resolve(bench, '..');
const entry = join(bench, 'relay-bench.mjs');

// cluster starts a redis-server: only when asked for.
const allParts = ['memory', 'throughput', 'latency', 'table', 'floor', 'store', 'hold', 'cluster'];
const defaultParts = ['memory', 'table', 'floor', 'hold'];

// The CPUs of a taskset(1) list such as "0-3,8".
export const cpuList = (list) =>
  list.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, k) => from + k);
  });

const helpText = () =>
  readFileSync(entry, 'utf8')
    .split('\nimport ')[0]
    .replace(/^#!.*\n/, '') + '\n';

export function parseArgs(argv) {
  const o = {
    buildDir: join(root, 'build/test'),
    relay: null,
    loadgen: null,
    baseline: join(bench, 'baseline/relay.mjs'),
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
      process.stdout.write(helpText());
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
