// The relays under test: kelvarin-relay and the Node baseline, one at a
// time, and kelvarin-relay clusters on a redis-server of their own.
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';

import { startRedis } from '../../relay/tests/integration/support/redis.mjs';
import { cpuList } from './options.mjs';
import { pinned, startProcess } from './processes.mjs';
import { until } from './wait.mjs';

// Node `i`'s own CPUs out of --relay-cpus, --relay-threads of them, so that
// nodes added to a cluster bring CPUs of their own; the whole list when it
// has too few.
export function nodeCpus(opts, i) {
  if (!opts.relayCpus) return null;
  const cpus = cpuList(opts.relayCpus);
  const share = opts.relayThreads;
  return cpus.length >= (i + 1) * share ? cpus.slice(i * share, (i + 1) * share).join(',') : opts.relayCpus;
}

// A kelvarin-relay command line with every limit a benchmark client would
// trip over turned off. `threads` 0 leaves the relay its default.
function kelvarinArgv(opts, files, { cpus, listen = '127.0.0.1:0', store, threads, extra = [] }) {
  return [
    ...files.prefix,
    ...pinned(cpus),
    opts.relay,
    '--listen',
    listen,
    ...store,
    '--event-rate',
    '0',
    '--password-failures',
    '0',
    '--room-creations',
    '0',
    ...(threads ? ['--threads', String(threads)] : []),
    ...extra,
  ];
}

// `--store` and its place: a fresh data directory under the run's for SQLite.
const storeArgs = (files, store, prefix = 'data-') =>
  store === 'sqlite'
    ? ['--store', 'sqlite', '--data-dir', mkdtempSync(join(files.dir, prefix))]
    : ['--store', 'memory'];

// One relay, `kind` kelvarin or baseline, on a port of its own.
// `setup.threads`: 0 leaves the relay its default; `setup.store`: memory or sqlite.
export async function startRelay(kind, opts, files, setup = {}) {
  const argv =
    kind === 'kelvarin'
      ? kelvarinArgv(opts, files, {
          cpus: opts.relayCpus,
          store: storeArgs(files, setup.store ?? 'memory'),
          threads: setup.threads ?? opts.relayThreads,
          extra: opts.relayArgs,
        })
      : [
          ...files.prefix,
          ...pinned(opts.relayCpus),
          process.execPath,
          opts.baseline,
          '--listen',
          '127.0.0.1:0',
          '--store',
          'memory',
          '--event-rate',
          '0',
        ];
  const server = await startProcess(`${kind} relay`, argv);
  return { ...server, kind };
}

// The single SQLite relay the cluster's nodes are compared with, on the
// CPUs the cluster's first node gets.
export const startSqliteNode = (opts, files) =>
  startProcess(
    'sqlite relay',
    kelvarinArgv(opts, files, {
      cpus: nodeCpus(opts, 0),
      store: storeArgs(files, 'sqlite', 'sqlite-'),
      threads: opts.relayThreads,
    }),
  );

// `count` relay nodes of one cluster on one client port (SO_REUSEPORT),
// joined through a redis-server of their own (stopped with the nodes).
export async function startCluster(opts, files, count) {
  const redis = await startRedis(mkdtempSync(join(files.dir, 'redis-')), ['--appendfsync', opts.redisFsync]);
  const nodes = [];
  let clientPort = 0;
  try {
    for (let id = 1; id <= count; id++) {
      const node = await startProcess(
        `node ${id}`,
        kelvarinArgv(opts, files, {
          cpus: nodeCpus(opts, id - 1),
          listen: `127.0.0.1:${clientPort}`,
          store: ['--reuse-port', '--store', 'redis', '--redis-url', redis.url],
          threads: opts.relayThreads,
        }),
      );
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

export async function stopCluster(nodes) {
  await Promise.all(nodes.map((node) => node.stop()));
  await nodes.redis.kill('SIGTERM');
}
