// Starts the real relay binary on loopback and waits until it listens.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnListening } from './listening-process.mjs';

// The write backend the suite runs the relay with: KELVARIN_IO_BACKEND
// (ctest runs the relay's integration suites once as they are, with the
// relay's own choice, and once more with epoll); none when unset.
export function ioBackendArgs() {
  const backend = process.env.KELVARIN_IO_BACKEND;
  return backend ? ['--io-backend', backend] : [];
}

export async function startRelay({ port = 0, args = [], dataDir, store = 'memory', bin = process.env.RELAY_BIN } = {}) {
  if (!bin) throw new Error('RELAY_BIN is not set; run the tests through ctest');
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), 'kelvarin-relay-'));
  const argv = ['--listen', `127.0.0.1:${port}`, '--store', store, '--data-dir', dir, ...ioBackendArgs(), ...args];
  const relay = await spawnListening('relay', bin, argv, { echoOutput: true });
  return { ...relay, dataDir: dir };
}
