// Starting and stopping the processes a run measures: CPU pinning, the
// open-file limit, and servers that announce "listening on HOST:PORT".
import { spawn, spawnSync } from 'node:child_process';

import { log } from './log.mjs';

// The open-file limit the relays start with: raised with prlimit(1) when the
// machine lets us, so a relay can hold every benchmark connection.
export function fileLimitPrefix(wanted) {
  const probe = spawnSync('prlimit', [`--nofile=${wanted}:${wanted}`, 'true']);
  if (probe.status === 0) return { prefix: ['prlimit', `--nofile=${wanted}:${wanted}`, '--'], limit: wanted };
  const soft = Number(spawnSync('sh', ['-c', 'ulimit -n']).stdout.toString().trim());
  log(`cannot raise the open-file limit to ${wanted}; relays keep ${soft}`);
  return { prefix: [], limit: soft };
}

export const pinned = (list) => (list ? ['taskset', '-c', list] : []);

// Starts a server and waits for its "listening on" line; its standard error
// stays readable through stderr(). stop() sends SIGTERM, and SIGKILL to one
// still running 20 s later (a relay drains its clients first).
export function startProcess(name, argv) {
  const [cmd, ...args] = argv;
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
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
