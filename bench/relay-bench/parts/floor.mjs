// The machine's floor under the relay: what a bare send() of one frame to a
// sleeping receiver costs here (loopback-floor, one sender thread on the
// relay's first CPU, receivers on the load generator's), flat out and paced
// at the moderate load, with 1,000 sockets and with 10,000. On loopback the
// receiver's TCP input and wake-up run inside the sender's send(), for the
// relay as for this program, so no relay can deliver a lone frame for less.
import { spawnSync } from 'node:child_process';

import { fmtInt } from '../format.mjs';
import { log } from '../log.mjs';
import { cpuList } from '../options.mjs';

export function floorRows(opts, files, moderateRate) {
  const sockets10k = Math.min(10000, Math.floor((files.limit - 256) / 2));
  const steps = [
    { connections: opts.connections, rates: [0, moderateRate] },
    { connections: opts.connections, rates: [0], framesPerSend: 38 },
    { connections: sockets10k, rates: [0] },
  ];
  const firstRelayCpu = opts.relayCpus ? String(cpuList(opts.relayCpus)[0]) : null;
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

// The floor's rows, and what the table's goals (`t`, when it ran) would
// need of it.
export function floorReport(f, t) {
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
