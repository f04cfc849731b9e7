// The benchmark's run: the parts asked for, in their order, then the JSON
// (--json) and the report.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { makeKeys } from '../lib/keys.mjs';
import { log } from './log.mjs';
import { machine } from './machine.mjs';
import { parseArgs } from './options.mjs';
import { cluster, clusterReport } from './parts/cluster.mjs';
import { floorRows } from './parts/floor.mjs';
import { hold } from './parts/hold.mjs';
import { equalRate, latency } from './parts/latency.mjs';
import { idleMemory } from './parts/memory.mjs';
import { storeRows } from './parts/store.mjs';
import { issueTable } from './parts/table.mjs';
import { throughput } from './parts/throughput.mjs';
import { fileLimitPrefix } from './processes.mjs';
import { report } from './report.mjs';

const kinds = ['baseline', 'kelvarin'];

// The parts in the order they run; each writes its figures into `results`.
async function runParts(opts, files, results) {
  const run = (part) => opts.parts.has(part);
  if (run('memory')) for (const kind of kinds) results[kind].memory = await idleMemory(kind, opts, files);
  if (run('throughput')) for (const kind of kinds) results[kind].throughput = await throughput(kind, opts, files);
  if (run('latency')) {
    results.equalRate = equalRate(results.baseline.throughput, opts);
    for (const kind of kinds) results[kind].latency = await latency(kind, opts, files, results.equalRate);
  }
  if (run('table')) results.kelvarin.table = await issueTable(opts, files);
  if (run('floor')) results.floor = floorRows(opts, files, results.kelvarin.table?.equalLoad ?? opts.floorRate);
  if (run('store')) results.kelvarin.store = await storeRows(opts, files);
  if (run('cluster')) results.cluster = await cluster(opts, files);
  if (run('hold')) {
    if (opts.holdNodes === 1 && files.limit < opts.holdConnections + 300)
      log(`the open-file limit (${files.limit}) is below ${opts.holdConnections} connections`);
    results.kelvarin.hold = await hold(opts, files);
  }
}

export async function main(argv) {
  const opts = parseArgs(argv);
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
    await runParts(opts, files, results);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  if (opts.json) writeFileSync(opts.json, JSON.stringify(results, null, 2));
  if (results.cluster) process.stdout.write(`${clusterReport(results.cluster, opts).join('\n')}\n`);
  // The cluster part alone prints its own table and nothing else.
  if (opts.parts.size > 1 || !results.cluster) process.stdout.write(`${report(results, opts).join('\n')}\n`);
}
