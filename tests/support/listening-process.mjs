// Starts a server process that prints "listening on HOST:PORT" on stderr once
// it accepts, and waits for that line. The relay, its baseline and the echo
// example all announce themselves this way.
import { spawn } from 'node:child_process';

export async function spawnListening(name, command, argv, { echoOutput = false, startTimeoutMs = 15000 } = {}) {
  const child = spawn(command, argv, { stdio: ['ignore', 'inherit', 'pipe'] });
  let stderr = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${stderr}`)), startTimeoutMs);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (echoOutput) process.stderr.write(chunk);
      const m = /listening on ([\d.]+):(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve({ host: m[1], port: Number(m[2]) });
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}) before listening:\n${stderr}`));
    });
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    ...address,
    url: `http://${address.host}:${address.port}`,
    process: child,
    exited,
    stderr: () => stderr,
    // Sends `signal` and resolves with { code, signal } of the exit. A server
    // that does not stop within `timeoutMs` is killed and the stop fails,
    // rather than hanging the test.
    async stop(signal = 'SIGTERM', { timeoutMs = 10000 } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(resolve, timeoutMs, 'late');
      });
      const outcome = await Promise.race([exited, late]);
      clearTimeout(timer);
      if (outcome !== 'late') return outcome;
      child.kill('SIGKILL');
      await exited;
      throw new Error(
        `${name} (pid ${child.pid}) did not stop within ${timeoutMs} ms of ${signal}:\n${stderr.slice(-2000)}`,
      );
    },
  };
}
