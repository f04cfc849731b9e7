// Driving relay-loadgen: its command lines, its JSON lines, and what its
// steps say.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { ticksOf } from '../lib/procfs.mjs';
import { fmtMs } from './format.mjs';
import { log } from './log.mjs';
import { pinned } from './processes.mjs';

// One relay-loadgen; resolves with its JSON lines, and `onLine` sees each as
// it comes. The lines also carry `loadgenTicks`, its CPU over the run.
export function spawnLoadgen(opts, args, onLine) {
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

// Where the clients go, and the public keys they join with.
export const targetArgs = (port, keysFile) => ['--target', `127.0.0.1:${port}`, '--keys', keysFile];

// The clients as the options shape them: threads, ciphertext size, and
// sleeping or busy-polling receivers.
export const clientArgs = (opts) => [
  '--threads',
  String(opts.loadgenThreads),
  '--payload',
  String(opts.payload),
  ...(opts.busyPoll ? ['--busy-poll'] : []),
];

// A traffic run: each of `rates` (messages/s) held for `window` seconds
// after the common settling time; `noStop` holds the last one even when the
// relay falls behind.
export function trafficArgs({ connections, rooms, rates, window, noStop = false }, opts) {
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

// Idle clients, ten to a room, `settle` seconds after the last has joined.
export const idleArgs = (connections, settle) => [
  '--mode',
  'idle',
  '--connections',
  String(connections),
  '--rooms',
  String(Math.max(1, Math.round(connections / 10))),
  '--idle-settle',
  String(settle),
];

// Idle clients held open for `seconds`: connected many at a time, from
// enough source addresses (one per 10,000 of `total`, the connections of the
// whole run) that no address runs out of ports.
export const holdArgs = (connections, seconds, total) => [
  ...idleArgs(connections, 1),
  '--hold',
  String(seconds),
  '--connect-concurrency',
  '1024',
  '--sources',
  String(Math.max(2, Math.ceil(total / 10000))),
];

// A step's progress line: what was sent and delivered, and the p99.
export const stepProgress = (record) =>
  `${Math.round(record.sent_per_s)} msg/s sent -> ${Math.round(record.delivered_per_s)} delivered/s, p99 ${fmtMs(record.p99_us)}`;

// A step the relay kept up with: (nearly) everything delivered, no queue building.
export const sustained = (s) => !s.saturated && s.delivered_ratio >= 0.95 && s.p99_us < 100000;

// The steps of a run and the one that delivered most.
export function stepsOf(lines, label) {
  const steps = lines.filter((l) => l.type === 'step');
  if (steps.length === 0) throw new Error(`${label}: no throughput figures`);
  return { steps, best: steps.reduce((a, b) => (b.delivered_per_s > a.delivered_per_s ? b : a)) };
}
