// The official socket.io-client against the echo server, over each transport.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connectClient, startEcho, withTimeout } from './protocol-support.mjs';

const TRANSPORTS = [
  { name: 'websocket only', transports: ['websocket'], final: 'websocket' },
  { name: 'polling only', transports: ['polling'], final: 'polling' },
  { name: 'polling with upgrade', transports: ['polling', 'websocket'], final: 'websocket' },
];

const connect = (url, transports, opts = {}) => connectClient(url, { transports, ...opts });

const nextEvent = (socket, event) =>
  withTimeout(new Promise((r) => socket.once(event, (...args) => r(args))), 5000, event);

async function settledTransport(socket, expected) {
  const engine = socket.io.engine;
  if (engine.transport.name !== expected)
    await withTimeout(new Promise((r) => engine.once('upgrade', r)), 5000, 'upgrade');
  return engine.transport.name;
}

describe('socket.io-client against the echo server', () => {
  let server;
  before(async () => {
    server = await startEcho();
  });
  after(async () => {
    await server.stop();
  });

  for (const t of TRANSPORTS) {
    describe(t.name, () => {
      test('connects, echoes JSON and binary, and answers acks', async () => {
        const socket = await connect(server.url, t.transports);
        try {
          assert.equal(await settledTransport(socket, t.final), t.final);
          assert.match(socket.id, /^[A-Za-z0-9_-]{20}$/);

          const echoed = nextEvent(socket, 'hello');
          socket.emit('hello', { text: 'grüße 👋', n: 1.5, list: [null, true] }, 'second');
          assert.deepEqual(await echoed, [{ text: 'grüße 👋', n: 1.5, list: [null, true] }, 'second']);

          // Attachments in several places, one of them empty, come back in place.
          const bin = nextEvent(socket, 'bin');
          socket.emit('bin', Buffer.from([0, 1, 255]), { inner: [Buffer.from('xyz'), Buffer.alloc(0)] });
          const [first, second] = await bin;
          assert.deepEqual([...first], [0, 1, 255]);
          assert.equal(Buffer.from(second.inner[0]).toString(), 'xyz');
          assert.equal(second.inner[1].length, 0);

          const answer = await socket.timeout(5000).emitWithAck('question', 42, { binary: Buffer.from([7]) });
          assert.equal(answer, 42);
          const full = await new Promise((resolve) =>
            socket.emit('question', 'a', Buffer.from([9, 8]), (...args) => resolve(args)),
          );
          assert.equal(full[0], 'a');
          assert.deepEqual([...full[1]], [9, 8]);
        } finally {
          socket.disconnect();
        }
      });

      test('rooms: a broadcast reaches the other members, not the sender', async () => {
        const [a, b, outsider] = await Promise.all([1, 2, 3].map(() => connect(server.url, t.transports)));
        try {
          for (const s of [a, b]) {
            const joined = nextEvent(s, 'joined');
            s.emit('join', `room-${t.final}`);
            await joined;
          }
          const got = [];
          for (const s of [a, outsider]) s.on('to_room', () => got.push(s === a ? 'sender' : 'outsider'));
          const atB = nextEvent(b, 'to_room');
          a.emit('to_room', `room-${t.final}`, 'hi', Buffer.from([1]));
          const [room, text, bytes] = await atB;
          assert.deepEqual([room, text, [...bytes]], [`room-${t.final}`, 'hi', [1]]);
          // An echo round trip for the others proves the broadcast had its chance.
          for (const s of [a, outsider]) {
            const e = nextEvent(s, 'sync');
            s.emit('sync');
            await e;
          }
          assert.deepEqual(got, []);
        } finally {
          for (const s of [a, b, outsider]) s.disconnect();
        }
      });

      test('a server-side disconnect reaches the client as such', async () => {
        const socket = await connect(server.url, t.transports);
        await settledTransport(socket, t.final);
        const reason = nextEvent(socket, 'disconnect');
        socket.emit('bye');
        assert.deepEqual(await reason, ['io server disconnect', undefined]);
      });
    });
  }

  test('a graceful stop closes every session and exits 0', async () => {
    const own = await startEcho();
    const sockets = await Promise.all(TRANSPORTS.map((t) => connect(own.url, t.transports)));
    await Promise.all(sockets.map((s, i) => settledTransport(s, TRANSPORTS[i].final)));
    const reasons = Promise.all(sockets.map((s) => nextEvent(s, 'disconnect')));
    const exited = own.stop('SIGTERM');
    const got = await reasons;
    // A transport close, not an "io server disconnect": the clients may come back.
    got.forEach(([reason, detail], i) =>
      assert.equal(reason, 'transport close', `${TRANSPORTS[i].name}: ${detail?.description ?? detail}`),
    );
    assert.deepEqual(await withTimeout(exited, 5000, 'exit'), { code: 0, signal: null });
  });

  test('a graceful stop in the middle of polling traffic: every client sees a close, none waits out the grace', async () => {
    const own = await startEcho();
    // Each client echoes back at once, so its GETs and POSTs are always in
    // flight or just finished on a kept-alive connection when the stop comes.
    const sockets = await Promise.all([0, 1, 2, 3, 4, 5].map(() => connect(own.url, ['polling'], { upgrade: false })));
    sockets.forEach((s, i) => {
      s.on('busy', () => s.emit('busy', i));
      s.emit('busy', i);
    });
    await new Promise((r) => setTimeout(r, 200));
    const reasons = Promise.all(sockets.map((s) => nextEvent(s, 'disconnect')));
    const started = Date.now();
    const exited = own.stop('SIGTERM');
    const got = await reasons;
    assert.deepEqual(
      got.map(([reason]) => reason),
      sockets.map(() => 'transport close'),
    );
    assert.deepEqual(await withTimeout(exited, 5000, 'exit'), { code: 0, signal: null });
    // The grace period is 3 s; drained sessions end the stop long before it.
    assert.ok(Date.now() - started < 2500, `stop took ${Date.now() - started} ms`);
  });
});
