#!/usr/bin/env node
// System calls per delivered message, by write backend (prints figures; not
// a test).
//
// For each backend (epoll, io_uring) and thread count, one relay (memory
// store, event-rate limit off) serves relay-loadgen's clients in rooms of
// 10; for each offered rate the relay's system calls over the measuring
// window are counted with `perf stat` (tracepoints raw_syscalls:sys_enter
// and a few syscalls:sys_enter_*; needs perf and root or a permissive
// perf_event_paranoid) and divided by the messages delivered in it. The
// relay and the load generator are pinned to separate CPUs. A rate the relay
// (or the load generator) cannot keep up with shows as a delivered rate
// below the offered one.
//
// Usage: node bench/relay-syscalls.mjs [--build-dir build/test] [--connections 1000] [--rooms 100]
//   [--rates 2000,10000,20000,40000] [--threads 1,3] [--backends epoll,io_uring] [--relay-cpus 0-2]
//   [--loadgen-cpus 3-5] [--loadgen-threads 3] [--settle S] [--window S] [--repeat N]
// Rates are messages sent per second; in rooms of 10 each is delivered to
// all ten members (the sender too), so 2000 msg/s offers 20k deliveries/s.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { makeKeys } from './lib/keys.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const log = (text) => process.stderr.write(`relay-syscalls: ${text}\n`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parseArgs(argv) {
  const o = {
    buildDir: join(root, 'build/test'),
    connections: 1000,
    rooms: 100,
    rates: [2000, 10000, 20000, 40000],
    threads: [1, 3],
    backends: ['epoll', 'io_uring'],
    relayCpus: '0-2',
    loadgenCpus: '3-5',
    loadgenThreads: 3,
    settle: 2,
    window: 3,
    repeat: 1,
  };
  const list = (v) => v.split(',').map(Number);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => argv[++i];
    if (a === '--build-dir') o.buildDir = resolve(value());
    else if (a === '--connections') o.connections = Number(value());
    else if (a === '--rooms') o.rooms = Number(value());
    else if (a === '--rates') o.rates = list(value());
    else if (a === '--threads') o.threads = list(value());
    else if (a === '--backends') o.backends = value().split(',');
    else if (a === '--relay-cpus') o.relayCpus = value();
    else if (a === '--loadgen-cpus') o.loadgenCpus = value();
    else if (a === '--loadgen-threads') o.loadgenThreads = Number(value());
    else if (a === '--settle') o.settle = Number(value());
    else if (a === '--window') o.window = Number(value());
    else if (a === '--repeat') o.repeat = Number(value());
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

async function startRelay(o, backend, threads) {
  const args = ['-c', o.relayCpus, join(o.buildDir, 'relay/kelvarin-relay'), '--listen', '127.0.0.1:0'];
  args.push('--store', 'memory', '--event-rate', '0', '--password-failures', '0', '--room-creations', '0');
  args.push('--threads', String(threads), '--io-backend', backend);
  const child = spawn('taskset', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`relay did not start:\n${stderr}`)), 15000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /listening on [^\s]+:(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`relay exited (${code}):\n${stderr}`)));
  });
  if (!stderr.includes(`writing with ${backend}`)) throw new Error(`relay is not writing with ${backend}:\n${stderr}`);
  const exited = new Promise((r) => child.once('exit', r));
  return {
    port,
    pid: child.pid,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

const EVENTS = [
  'raw_syscalls:sys_enter',
  'syscalls:sys_enter_sendmsg',
  'syscalls:sys_enter_io_uring_enter',
  'syscalls:sys_enter_epoll_wait',
  'syscalls:sys_enter_read',
  'syscalls:sys_enter_recvfrom',
];

// The relay's system calls over `seconds`, by event.
function countSyscalls(pid, seconds) {
  const perf = spawn(
    'perf',
    ['stat', '-x', ',', '-e', EVENTS.join(','), '-p', String(pid), '--', 'sleep', String(seconds)],
    {
      stdio: ['ignore', 'ignore', 'pipe'],
    },
  );
  let out = '';
  perf.stderr.on('data', (c) => (out += c));
  return new Promise((resolveCounts) =>
    perf.once('exit', () => {
      const counts = {};
      for (const line of out.split('\n')) {
        const [value, , event] = line.split(',');
        if (event) counts[event.replace(/^.*sys_enter_?/, '') || 'all'] = Number(value);
      }
      resolveCounts(counts);
    }),
  );
}

// One load generator run at one rate; the syscall count covers its window.
async function measure(o, keys, relay, rate) {
  const args = ['-c', o.loadgenCpus, join(o.buildDir, 'bench/loadgen/relay-loadgen')];
  args.push('--target', `127.0.0.1:${relay.port}`, '--keys', keys, '--relay-pid', String(relay.pid));
  args.push('--threads', String(o.loadgenThreads), '--connections', String(o.connections));
  args.push('--rooms', String(o.rooms), '--rates', String(rate), '--settle', String(o.settle));
  args.push('--window', String(o.window), '--room-prefix', `r${rate}-${Date.now()}-`);
  const child = spawn('taskset', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  createInterface({ input: child.stderr }).on('line', (line) => log(`  ${line}`));
  let counting = null;
  let step = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const record = JSON.parse(line);
    if (record.type === 'ready') counting = sleep(o.settle * 1000).then(() => countSyscalls(relay.pid, o.window));
    if (record.type === 'step') step = record;
  });
  await new Promise((r) => child.once('exit', r));
  if (!step || !counting) throw new Error('the load generator reported no step');
  const counts = await counting;
  const delivered = step.delivered_per_s * step.seconds;
  return { step, counts, perDelivery: counts.all / delivered };
}

const o = parseArgs(process.argv.slice(2));
const dir = mkdtempSync(join(tmpdir(), 'relay-syscalls-'));
const rows = [];
try {
  const keys = await makeKeys(dir);
  for (let round = 0; round < o.repeat; round++)
    for (const threads of o.threads)
      for (const backend of o.backends) {
        const relay = await startRelay(o, backend, threads);
        try {
          for (const rate of o.rates) {
            const r = await measure(o, keys, relay, rate);
            const d = r.step.delivered_per_s * r.step.seconds;
            const per = (name) => (r.counts[name] ?? 0) / d;
            rows.push({ backend, threads, rate, ...r });
            log(
              `${backend}, ${threads} thread(s), ${rate} msg/s: ${Math.round(r.step.delivered_per_s)} delivered/s ` +
                `(of ${Math.round(r.step.expected_per_s)}), p99 ${(r.step.p99_us / 1000).toFixed(2)} ms, ` +
                `relay ${r.step.relay_cores.toFixed(2)} cores; per delivery: ${r.perDelivery.toFixed(3)} syscalls ` +
                `(sendmsg ${per('sendmsg').toFixed(3)}, io_uring_enter ${per('io_uring_enter').toFixed(3)}, ` +
                `epoll_wait ${per('epoll_wait').toFixed(3)}, read ${per('read').toFixed(3)})`,
            );
          }
        } finally {
          await relay.stop();
        }
      }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(
  '| backend | threads | offered deliveries/s | delivered/s | p99 | relay cores | syscalls/delivery | sendmsg | io_uring_enter | epoll_wait |',
);
console.log('|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  const d = r.step.delivered_per_s * r.step.seconds;
  const per = (name) => ((r.counts[name] ?? 0) / d).toFixed(3);
  console.log(
    `| ${r.backend} | ${r.threads} | ${Math.round(r.step.expected_per_s)} | ${Math.round(r.step.delivered_per_s)} | ` +
      `${(r.step.p99_us / 1000).toFixed(2)} ms | ${r.step.relay_cores.toFixed(2)} | ${r.perDelivery.toFixed(3)} | ` +
      `${per('sendmsg')} | ${per('io_uring_enter')} | ${per('epoll_wait')} |`,
  );
}
