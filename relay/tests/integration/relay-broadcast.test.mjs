// Broadcasts to a room across the relay's threads: the order every member
// sees.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { MODES, Peer, decryptText, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';
import { scratchDirs } from './support/scratch.mjs';

let keys;
before(async () => {
  keys = await keyPairs(2);
});

const dataDir = scratchDirs('kelvarin-relay-broadcast-');

test("bursts from several members on several threads reach everyone in one order, each sender's events in theirs", async () => {
  const relay = await startRelay({
    store: 'sqlite',
    dataDir: dataDir(),
    args: ['--threads', '4', '--event-rate', '0'],
  });
  try {
    const room = freshRoom('burst');
    const sessionKey = await makeSessionKey();
    const peers = [];
    for (let i = 0; i < 4; ++i) peers.push(await Peer.connect(relay.url, MODES[0], keys[i % 2]));
    for (const p of peers) await p.join(room);
    await Promise.all(peers.map((p) => p.pending(100)));
    const seen = peers.map((p) => {
      const log = [];
      p.socket.onAny((event, payload) => log.push({ event, payload }));
      return log;
    });
    const perSender = 40;
    const sealed = await Promise.all(
      peers.map((_, s) =>
        Promise.all(Array.from({ length: perSender }, (_, i) => encryptText(sessionKey, `${s}:${i}`))),
      ),
    );
    // Each sender's messages, then a key request that must come after them.
    peers.forEach((p, s) => {
      for (const m of sealed[s]) p.emit('send_message', m);
      p.emit('request_session_key', { room_id: room, public_key: p.publicKey });
    });
    const total = perSender * peers.length;
    for (const [r, p] of peers.entries()) {
      const got = [];
      for (let i = 0; i < total; ++i) got.push(await p.next('new_message'));
      assert.deepEqual(
        got.map((m) => m.id),
        Array.from({ length: total }, (_, i) => i + 1),
        `member ${r}: ids in order`,
      );
      const texts = await Promise.all(got.map((m) => decryptText(sessionKey, m)));
      for (let s = 0; s < peers.length; ++s) {
        const mine = texts.filter((t) => t.startsWith(`${s}:`));
        assert.deepEqual(
          mine,
          Array.from({ length: perSender }, (_, i) => `${s}:${i}`),
          `sender ${s} as member ${r} saw it`,
        );
      }
      // Every other sender's key request came after its last message.
      const log = seen[r];
      for (const [s, sender] of peers.entries()) {
        if (s === r) continue;
        const request = log.findIndex(
          (e) => e.event === 'request_session_key' && e.payload.requester_user_id === sender.userId,
        );
        const last = log.findLastIndex((e) => e.event === 'new_message' && e.payload.sender_id === sender.userId);
        assert.ok(request > last, `member ${r}: sender ${s}'s key request after its messages`);
      }
    }
    for (const p of peers) p.close();
  } finally {
    assert.equal((await relay.stop()).code, 0);
  }
});
