// What the server queues for one WebSocket client leaves in batched writes.
// However a burst is cut into batches, every frame must arrive whole, with
// the right length form (7-bit, 16-bit, 64-bit) and kind, in the order sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectClient, startEcho, withTimeout } from './protocol-support.mjs';

// Engine frame `42["t",I,"<text>"]` is the text length plus 12 and the
// digits of I; these ranges straddle 125/126 and 65535/65536 whatever I is.
const TEXT_LENGTHS = [
  0,
  1,
  ...Array.from({ length: 24 }, (_, k) => 100 + k),
  ...Array.from({ length: 24 }, (_, k) => 65505 + k),
  300000,
];

const textOf = (n, seed) => {
  let s = '';
  while (s.length < n) s += `${seed}:abcdefghijklmnopqrstuvwxyz;`;
  return s.slice(0, n);
};

// Every write path: one io_context shared by the threads (epoll), and one
// loop per thread with io_uring where the kernel allows it.
const WRITE_PATHS = [
  { name: 'shared loop', args: [] },
  { name: 'loop per thread', args: ['--io-backend', 'auto'] },
];

for (const path of WRITE_PATHS) {
  test(`${path.name}: a burst of echoes of every frame-length form arrives whole and in order`, async () => {
    const server = await startEcho(['--max-payload', '1000000', ...path.args]);
    let socket;
    try {
      socket = await connectClient(server.url, { transports: ['websocket'] }, 10000);

      const expected = [];
      const received = [];
      let lost = null; // a garbled frame makes the client drop the connection
      socket.on('disconnect', (reason) => {
        lost = reason;
      });
      socket.onAny((event, index, payload) => received.push({ event, index, payload }));
      // Text and binary events interleaved, all sent before any echo is read.
      for (let round = 0; round < 2; round++) {
        for (const n of TEXT_LENGTHS) {
          const index = expected.length;
          const text = textOf(n, index);
          expected.push({ event: 't', index, payload: text });
          socket.emit('t', index, text);
          if (index % 7 === 0) {
            const bytes = Buffer.alloc((n * 3) % 70000, index & 0xff);
            expected.push({ event: 'b', index: index + 0.5, payload: bytes });
            socket.emit('b', index + 0.5, bytes);
          }
        }
      }
      await withTimeout(
        (async () => {
          while (received.length < expected.length && !lost) await new Promise((r) => setTimeout(r, 20));
        })(),
        20000,
        `all ${expected.length} echoes`,
      );

      assert.equal(lost, null, 'the connection stays up');
      assert.equal(received.length, expected.length);
      for (let i = 0; i < expected.length; i++) {
        const got = received[i];
        const want = expected[i];
        assert.equal(got.event, want.event, `event ${i}`);
        assert.equal(got.index, want.index, `order at ${i}`);
        if (want.event === 'b') assert.ok(Buffer.from(got.payload).equals(want.payload), `binary ${want.index} intact`);
        else assert.equal(got.payload, want.payload, `text ${want.index} intact`);
      }
    } finally {
      socket?.close();
      await server.stop();
    }
  });
}
