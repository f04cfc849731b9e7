// Many clients on every transport at once, broadcasting to one room while
// others come and go: nothing is lost, duplicated or sent to the sender.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectClient, startEcho, withTimeout } from './protocol-support.mjs';

const TRANSPORTS = [['websocket'], ['polling'], ['polling', 'websocket']];

const connect = (url, transports) => connectClient(url, { transports }, 10000);

async function join(socket, room) {
  const joined = new Promise((r) => socket.once('joined', r));
  socket.emit('join', room);
  await joined;
}

test('room broadcasts under concurrency reach every other member exactly once', async () => {
  const server = await startEcho();
  const PER_TRANSPORT = 6;
  const MESSAGES = 25;
  const members = [];
  try {
    for (const t of TRANSPORTS) for (let i = 0; i < PER_TRANSPORT; i++) members.push(await connect(server.url, t));
    await Promise.all(members.map((s) => join(s, 'busy')));

    const received = new Map(members.map((s) => [s.id, []]));
    for (const s of members) s.on('to_room', (_room, from, n) => received.get(s.id).push(`${from}:${n}`));

    // Visitors join the room and leave again while the members talk.
    let churning = true;
    const churn = (async () => {
      while (churning) {
        const visitor = await connect(server.url, TRANSPORTS[Math.floor(Math.random() * 3)]);
        await join(visitor, 'busy');
        visitor.disconnect();
      }
    })();

    await Promise.all(
      members.map(async (s) => {
        for (let n = 0; n < MESSAGES; n++) {
          s.emit('to_room', 'busy', s.id, n);
          if (n % 5 === 4) await new Promise((r) => setImmediate(r));
        }
      }),
    );
    const expected = (members.length - 1) * MESSAGES;
    await withTimeout(
      (async () => {
        while ([...received.values()].some((list) => list.length < expected))
          await new Promise((r) => setTimeout(r, 50));
      })(),
      30000,
      'all broadcasts delivered',
    );
    churning = false;
    await churn;

    for (const s of members) {
      const list = received.get(s.id);
      assert.equal(list.length, expected, `count at ${s.id}`);
      assert.equal(new Set(list).size, expected, `no duplicates at ${s.id}`);
      assert.ok(!list.some((m) => m.startsWith(`${s.id}:`)), 'nothing back to the sender');
      // Each sender's messages arrive in the order sent.
      for (const other of members) {
        if (other === s) continue;
        const seq = list.filter((m) => m.startsWith(`${other.id}:`)).map((m) => Number(m.split(':')[1]));
        assert.deepEqual(seq, [...Array(MESSAGES).keys()]);
      }
    }
  } finally {
    for (const s of members) s.disconnect();
    const { code } = await server.stop();
    assert.equal(code, 0);
  }
});
