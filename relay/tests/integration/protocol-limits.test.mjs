// Running out of file descriptors: the server neither spins on the accept
// errors nor stops accepting once descriptors free up again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { spawnListening } from '../../../tests/support/listening-process.mjs';
import { request, sleep } from './protocol-support.mjs';

// CPU time (user + system) of a process in clock ticks.
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Not under the sanitizers: UBSan's check of a type it has not seen yet
// opens a pipe to probe memory, and at the descriptor limit that fails and
// is reported as a bad vptr (the plain build runs the test).
const skip =
  (!process.env.ECHO_BIN && 'run through ctest') ||
  (process.env.KELVARIN_SANITIZED && 'UBSan needs free descriptors for its own checks');

test('out of descriptors the server waits instead of spinning, then accepts again', { skip }, async () => {
  // prlimit execs the server, so its pid is the server's.
  const echo = await spawnListening('echo server', 'prlimit', [
    '--nofile=64:64',
    process.env.ECHO_BIN,
    '--listen',
    '127.0.0.1:0',
  ]);
  const sockets = [];
  try {
    for (let i = 0; i < 120; i++) {
      const socket = connect(echo.port, echo.host);
      socket.on('error', () => {});
      sockets.push(socket);
    }
    await sleep(300); // the server has taken all it can; the rest wait in the backlog

    const before = cpuTicks(echo.process.pid);
    await sleep(1000);
    const used = cpuTicks(echo.process.pid) - before;
    assert.ok(used < 30, `the server used ${used} ticks of CPU in one idle second at the descriptor limit`);

    for (const socket of sockets) socket.destroy();
    sockets.length = 0;
    await sleep(300);
    const handshake = await request(echo, { query: { EIO: '4', transport: 'polling' } });
    assert.equal(handshake.status, 200);
  } finally {
    for (const socket of sockets) socket.destroy();
    await echo.stop();
  }
});
