// One relay started for one load-generator run, and the two shapes of run
// the parts are made of: one offered load held, and the load stepped up
// until the relay saturates.
import { fmtInt } from './format.mjs';
import { clientArgs, spawnLoadgen, stepProgress, stepsOf, targetArgs, trafficArgs } from './loadgen.mjs';
import { log } from './log.mjs';
import { startRelay } from './relays.mjs';

// Runs the load generator against one relay, which it measures; resolves
// with its JSON lines.
function runLoadgen(opts, server, keysFile, extra) {
  const args = [...targetArgs(server.port, keysFile), '--relay-pid', String(server.pid), ...clientArgs(opts), ...extra];
  return spawnLoadgen(opts, args, (record) => {
    if (record.type === 'step') {
      log(
        `  ${server.kind}: ${stepProgress(record)}, relay ${record.relay_cores.toFixed(2)} cores${record.saturated ? ' (saturated)' : ''}`,
      );
    }
  });
}

// A fresh relay of `kind` for one load-generator run with `extra` arguments.
export async function scenario(kind, opts, files, extra, setup = {}) {
  const server = await startRelay(kind, opts, files, setup);
  try {
    return await runLoadgen(opts, server, files.keys, extra);
  } finally {
    await server.stop();
  }
}

// One offered load held for the latency window: the step's figures.
export async function offered(kind, opts, files, { deliveries, fanout, connections, threads, store }) {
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
export async function saturation(kind, opts, files, { fanout, threads, store }) {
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
    trafficArgs(
      {
        connections: opts.connections,
        rooms,
        rates: deliveries.map((d) => Math.round(d / fanout)),
        window: opts.window,
      },
      opts,
    ),
    { threads, store },
  );
  const { steps, best } = stepsOf(lines, label);
  return { steps, best, perCore: best.delivered_per_s / best.relay_cores, reachedEnd: !steps.at(-1).saturated };
}
