// What the report says of the machine the figures come from.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';

export function machine() {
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
