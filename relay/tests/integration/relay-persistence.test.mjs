// What the SQLite store keeps across a restart of the relay process, a clean
// one and a killed one, over each transport.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { MODES, Peer, decryptText, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';
import { scratchDirs } from './support/scratch.mjs';

let keys;
before(async () => {
  keys = await keyPairs(2);
});

const dataDir = scratchDirs('kelvarin-relay-persist-');

for (const mode of MODES) {
  describe(`over ${mode.name}`, () => {
    for (const stopSignal of ['SIGTERM', 'SIGKILL']) {
      test(`history and password survive a ${stopSignal} restart`, async () => {
        const dir = dataDir();
        const room = freshRoom('kept');
        const sessionKey = await makeSessionKey();
        let relay = await startRelay({ store: 'sqlite', dataDir: dir });
        const a = await Peer.connect(relay.url, mode, keys[0]);
        await a.join(room, 'pass phrase');
        const sent = [];
        for (const text of ['one', 'two', 'three']) {
          a.emit('send_message', await encryptText(sessionKey, text));
          sent.push(await a.next('new_message'));
        }
        const exit = await relay.stop(stopSignal);
        if (stopSignal === 'SIGTERM') assert.equal(exit.code, 0);
        a.close();

        relay = await startRelay({ store: 'sqlite', dataDir: dir });
        try {
          const b = await Peer.connect(relay.url, mode, keys[1]);
          const refused = await b.join(room, 'wrong');
          assert.ok(refused.error, 'the password is still required');
          const joined = await b.join(room, 'pass phrase');
          assert.equal(joined.error, undefined);
          assert.equal(joined.is_first_user, false, 'the room still exists');
          assert.equal(joined.message_count, 3);
          assert.deepEqual(
            joined.messages.map((m) => m.id),
            sent.map((m) => m.id),
            'ids are stable',
          );
          assert.deepEqual(await Promise.all(joined.messages.map((m) => decryptText(sessionKey, m))), [
            'one',
            'two',
            'three',
          ]);
          for (const [i, m] of joined.messages.entries()) {
            assert.equal(m.sender_id, sent[i].sender_id);
            assert.equal(m.timestamp, sent[i].timestamp);
            assert.equal(m.iv, sent[i].iv);
          }
          b.emit('send_message', await encryptText(sessionKey, 'four'));
          const next = await b.next('new_message');
          assert.equal(next.message_count, 4);
          assert.ok(!sent.some((m) => m.id === next.id), 'no id is reused');
          b.close();
        } finally {
          assert.equal((await relay.stop()).code, 0);
        }
      });
    }
  });
}

test('a room left empty for the idle time is purged with its history and password', async () => {
  const relay = await startRelay({ store: 'sqlite', dataDir: dataDir(), args: ['--idle-purge', '1'] });
  try {
    const room = freshRoom('idle');
    const a = await Peer.connect(relay.url, MODES[0], keys[0]);
    await a.join(room, 'old password');
    a.emit('send_message', await encryptText(await makeSessionKey(), 'soon gone'));
    await a.next('new_message');
    a.close();
    await new Promise((r) => setTimeout(r, 3500));
    const b = await Peer.connect(relay.url, MODES[0], keys[1]);
    const joined = await b.join(room, 'new password');
    assert.equal(joined.error, undefined);
    assert.equal(joined.is_first_user, true);
    assert.equal(joined.message_count, 0);
    b.close();
  } finally {
    await relay.stop();
  }
});

test('SIGTERM with members connected closes their sessions and exits 0', async () => {
  const relay = await startRelay({ store: 'sqlite', dataDir: dataDir() });
  const peers = await Promise.all(MODES.map((mode, i) => Peer.connect(relay.url, mode, keys[i % 2])));
  const room = freshRoom('shutdown');
  for (const p of peers) await p.join(room);
  const disconnected = peers.map((p) => new Promise((resolve) => p.socket.once('disconnect', resolve)));
  const { code, signal } = await relay.stop('SIGTERM');
  assert.equal(signal, null);
  assert.equal(code, 0);
  const reasons = await Promise.all(disconnected);
  assert.equal(reasons.length, peers.length);
});

test('SIGINT stops the relay as cleanly as SIGTERM', async () => {
  const relay = await startRelay({ store: 'sqlite', dataDir: dataDir() });
  const { code } = await relay.stop('SIGINT');
  assert.equal(code, 0);
});
