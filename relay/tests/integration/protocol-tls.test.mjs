// The echo server over TLS, with a throwaway self-signed certificate.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import { connectClient, startEcho, withTimeout } from './protocol-support.mjs';
import { makeCertificate } from './support/certificate.mjs';

describe('TLS', () => {
  let server;
  let dir;
  let ca;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kelvarin-echo-tls-'));
    const made = makeCertificate(dir);
    ca = made.pem;
    server = await startEcho(['--tls-cert', made.cert, '--tls-key', made.key]);
  });
  after(async () => {
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  for (const transports of [['websocket'], ['polling'], ['polling', 'websocket']]) {
    test(`socket.io-client over ${transports.join(' then ')}`, async () => {
      const socket = await connectClient(`https://127.0.0.1:${server.port}`, { transports, ca });
      try {
        const echoed = withTimeout(new Promise((r) => socket.once('secure', (...a) => r(a))), 5000, 'echo');
        socket.emit('secure', 'over tls', Buffer.from([1, 2]));
        const [text, bytes] = await echoed;
        assert.equal(text, 'over tls');
        assert.deepEqual([...bytes], [1, 2]);
      } finally {
        socket.disconnect();
      }
    });
  }

  test('WebSocket messages far larger than one TLS read or record arrive whole, both ways', async () => {
    const socket = await connectClient(`https://127.0.0.1:${server.port}`, { transports: ['websocket'], ca });
    try {
      const text = Array.from({ length: 12000 }, (_, i) => `${i}:\u00e9;`).join('');
      const bytes = Buffer.alloc(70000, 0).map((_, i) => i % 251);
      const echoed = withTimeout(new Promise((r) => socket.once('big', (...a) => r(a))), 10000, 'echo');
      socket.emit('big', text, bytes);
      const [gotText, gotBytes] = await echoed;
      assert.equal(gotText, text);
      assert.ok(Buffer.from(gotBytes).equals(bytes), 'binary attachment unchanged');
    } finally {
      socket.disconnect();
    }
  });

  test('plain HTTP to the TLS port gets no engine answer', async () => {
    const res = await fetch(`http://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=polling`).catch((e) => e);
    assert.ok(res instanceof Error, 'a plain request fails');
    const ok = await new Promise((resolve, reject) => {
      https
        .get({ host: '127.0.0.1', port: server.port, path: '/healthz', ca }, (r) => resolve(r.statusCode))
        .on('error', reject);
    });
    assert.equal(ok, 200);
  });
});
