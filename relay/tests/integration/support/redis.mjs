// A real redis-server for the cluster tests, on a Unix socket in a private
// temporary directory (Redis cannot pick a free TCP port), with every write
// in the append-only file before it is answered; and relay nodes on it.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { spawnListening } from '../../../../tests/support/listening-process.mjs';
import { ioBackendArgs } from '../../../../tests/support/relay.mjs';

// `extra`: more redis-server flags, e.g. ['--requirepass', ...].
export async function startRedis(dir = mkdtempSync(join(tmpdir(), 'kelvarin-redis-')), extra = []) {
  const socket = join(dir, 'redis.sock');
  const child = spawn(
    'redis-server',
    [
      '--port',
      '0',
      '--unixsocket',
      socket,
      '--unixsocketperm',
      '700',
      '--dir',
      dir,
      '--appendonly',
      'yes',
      '--appendfsync',
      'always',
      '--save',
      '',
      '--daemonize',
      'no',
      ...extra,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`redis-server did not start:\n${output}`)), 10000);
    const onData = (chunk) => {
      output += chunk;
      if (/ready to accept connections/i.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`redis-server exited (${code ?? signal}):\n${output}`));
    });
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    dir,
    socket,
    url: `unix://${socket}`,
    pid: child.pid,
    output: () => output,
    async kill(signal = 'SIGKILL') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      await exited;
    },
  };
}

// A relay node on `redis`, with its own data directory; answers once the
// node has reached Redis.
export async function startNode(redis, { name = 'node', args = [], healthy = true } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'kelvarin-node-'));
  const node = await spawnListening(name, process.env.RELAY_BIN, [
    '--listen',
    '127.0.0.1:0',
    '--store',
    'redis',
    '--redis-url',
    redis.url,
    '--data-dir',
    dataDir,
    '--event-rate',
    '0',
    ...ioBackendArgs(),
    ...args,
  ]);
  node.name = name;
  if (healthy) await untilHealth(node, 200, `${name} reaches Redis`, { redis });
  return node;
}

// Waits until `node` answers /healthz with `status`. A wait that fails shows
// the node's log (and Redis's): that is where a connection that did not come
// back says why.
export async function untilHealth(node, status, what, { timeoutMs, redis } = {}) {
  try {
    await eventually(async () => (await health(node)) === status, what, timeoutMs);
  } catch (error) {
    error.message += `\n--- ${node.name}:\n${node.stderr().slice(-6000)}`;
    if (redis) error.message += `\n--- redis-server:\n${redis.output().slice(-3000)}`;
    throw error;
  }
}

export async function health(node) {
  try {
    return (await fetch(`${node.url}/healthz`)).status;
  } catch {
    return 0;
  }
}

export async function metric(node, name) {
  const text = await (await fetch(`${node.url}/metrics`)).text();
  const m = new RegExp(`^${name} ([\\d.e+-]+)$`, 'm').exec(text);
  return m ? Number(m[1]) : null;
}

// Waits until `check` holds, a few seconds at most.
export async function eventually(check, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
