// Starts the real relay binary on loopback and waits until it listens.
// The relay prints "listening on HOST:PORT" on stderr once it accepts.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startRelay({ port = 0, args = [], dataDir, store = 'memory', bin = process.env.RELAY_BIN } = {}) {
  if (!bin) throw new Error('RELAY_BIN is not set; run the tests through ctest');
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), 'kelvarin-relay-'));
  const argv = ['--listen', `127.0.0.1:${port}`, '--store', store, '--data-dir', dir, ...args];
  const child = spawn(bin, argv, { stdio: ['ignore', 'inherit', 'pipe'] });
  let stderr = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`relay did not start:\n${stderr}`)), 15000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      process.stderr.write(chunk);
      const m = /listening on ([\d.]+):(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve({ host: m[1], port: Number(m[2]) });
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`relay exited (${code ?? signal}) before listening:\n${stderr}`));
    });
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    ...address,
    url: `http://${address.host}:${address.port}`,
    dataDir: dir,
    process: child,
    exited,
    // Graceful stop; resolves with the exit code. A relay that does not stop
    // within `timeoutMs` is killed and the stop fails, rather than hanging
    // the test.
    async stop(signal = 'SIGTERM', { timeoutMs = 10000 } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, 'late'); });
      const outcome = await Promise.race([exited, late]);
      clearTimeout(timer);
      if (outcome !== 'late') return outcome;
      child.kill('SIGKILL');
      await exited;
      throw new Error(`relay (pid ${child.pid}) did not stop within ${timeoutMs} ms of ${signal}:\n${stderr.slice(-2000)}`);
    },
  };
}
