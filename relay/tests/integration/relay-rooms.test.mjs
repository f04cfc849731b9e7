// The relay's room contract, driven by the official socket.io-client over
// each transport: joining, the session-key exchange, messages, and what a
// member may not do.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import {
  MODES,
  Peer,
  decryptText,
  encryptText,
  freshRoom,
  keyPairs,
  makeSessionKey,
  unwrapSessionKey,
  wrapSessionKey,
} from './support/peer.mjs';

let relay;
let keys;
const peers = [];

before(async () => {
  keys = await keyPairs(4);
  // Every peer here comes from 127.0.0.1: lift the per-address limit on wrong
  // passwords so the scenarios of one transport do not use up another's.
  relay = await startRelay({ args: ['--password-failures', '0'] });
});

after(async () => {
  for (const p of peers) p.close();
  const { code } = await relay.stop();
  assert.equal(code, 0);
});

for (const mode of MODES) {
  describe(`over ${mode.name}`, () => {
    const connect = async (n) => {
      const p = await Peer.connect(relay.url, mode, keys[n]);
      peers.push(p);
      return p;
    };

    test('the first member creates the room', async () => {
      const a = await connect(0);
      assert.match(a.userId, /^[0-9a-f]{32}$/);
      const room = freshRoom('first');
      const joined = await a.join(room);
      assert.equal(joined.room_id, room);
      assert.equal(joined.user_id, a.userId);
      assert.equal(joined.is_first_user, true);
      assert.equal(typeof joined.display_name, 'string');
      assert.ok(joined.display_name.length > 0);
      assert.deepEqual(joined.user_keys, { [a.userId]: a.publicKey });
      assert.equal(joined.users.length, 1);
      assert.equal(joined.message_count, 0);
      assert.deepEqual(joined.messages, []);
      assert.deepEqual(await a.pending(), [], 'exactly one room_joined');
      a.close();
    });

    test('a newcomer is announced and gets the key only from its target', async () => {
      const [a, b, c] = [await connect(0), await connect(1), await connect(2)];
      const room = freshRoom('keys');
      await a.join(room);
      const sessionKey = await makeSessionKey();

      const bJoined = await b.join(room);
      assert.equal(bJoined.is_first_user, false);
      assert.deepEqual(bJoined.user_keys, { [a.userId]: a.publicKey, [b.userId]: b.publicKey });
      assert.equal(bJoined.users.length, 2);
      const announced = await a.next('user_joined');
      assert.equal(announced.user_id, b.userId);
      assert.equal(announced.public_key, b.publicKey);
      assert.equal(announced.display_name, bJoined.display_name);

      await c.join(room);
      await a.next('user_joined', { where: (p) => p.user_id === c.userId });
      await b.next('user_joined', { where: (p) => p.user_id === c.userId });

      const wrapped = await wrapSessionKey(sessionKey, announced.public_key);
      a.emit('share_session_key', { room_id: room, target_user_id: b.userId, encrypted_key: wrapped });
      const delivered = await b.next('session_key_received');
      assert.equal(delivered.encrypted_key, wrapped, 'delivered unchanged');
      const unwrapped = await unwrapSessionKey(delivered.encrypted_key, b.keys.privateKey);
      const sealed = await encryptText(sessionKey, 'check');
      assert.equal(await decryptText(unwrapped, sealed), 'check');
      assert.deepEqual(await c.pending(), [], 'the third member gets nothing');
      assert.deepEqual(await a.pending(0), []);
      for (const p of [a, b, c]) p.close();
    });

    test('a key request reaches the other members only', async () => {
      const [a, b, c] = [await connect(0), await connect(1), await connect(2)];
      const room = freshRoom('request');
      await a.join(room);
      await b.join(room);
      await c.join(room);
      c.emit('request_session_key', { room_id: room, public_key: c.publicKey });
      for (const p of [a, b]) {
        const relayed = await p.next('request_session_key');
        assert.deepEqual(relayed, { requester_user_id: c.userId, public_key: c.publicKey });
      }
      assert.ok(!(await c.pending()).includes('request_session_key'));
      for (const p of [a, b, c]) p.close();
    });

    test('messages reach every member, the sender included, with the count', async () => {
      const [a, b, c] = [await connect(0), await connect(1), await connect(2)];
      const room = freshRoom('messages');
      await a.join(room);
      await b.join(room);
      const outsider = c;
      await outsider.join(freshRoom('outside'));
      const sessionKey = await makeSessionKey();

      const first = await encryptText(sessionKey, 'hello');
      const before = Math.floor(Date.now() / 1000);
      a.emit('send_message', first);
      const [toA, toB] = [await a.next('new_message'), await b.next('new_message')];
      assert.deepEqual(toA, toB);
      assert.equal(toA.sender_id, a.userId);
      assert.equal(toA.encrypted_content, first.encrypted_content);
      assert.equal(toA.iv, first.iv);
      assert.equal(toA.message_count, 1);
      assert.ok(toA.timestamp >= before - 1 && toA.timestamp <= Date.now() / 1000 + 1, 'timestamp in seconds');
      assert.ok(typeof toA.display_name === 'string' && toA.display_name.length > 0);
      assert.equal(await decryptText(sessionKey, toB), 'hello');

      b.emit('send_message', await encryptText(sessionKey, 'hi back'));
      const second = await a.next('new_message');
      assert.equal(second.sender_id, b.userId);
      assert.equal(second.message_count, 2);
      assert.notEqual(second.id, toA.id);
      await b.next('new_message');
      assert.deepEqual(await outsider.pending(), []);

      const late = await connect(3);
      const joined = await late.join(room);
      assert.equal(joined.message_count, 2);
      assert.deepEqual(
        joined.messages.map((m) => m.id),
        [toA.id, second.id],
        'history oldest first',
      );
      assert.equal(await decryptText(sessionKey, joined.messages[1]), 'hi back');
      for (const p of [a, b, c, late]) p.close();
    });

    test('a wrong password is refused', async () => {
      const [a, b] = [await connect(0), await connect(1)];
      const room = freshRoom('locked');
      assert.equal((await a.join(room, 'open sesame')).is_first_user, true);
      for (const wrong of ['', 'open sesam', 'Open sesame']) {
        const refused = await b.join(room, wrong);
        assert.equal(typeof refused.error, 'string');
        assert.ok(refused.error.length > 0);
        assert.equal(refused.room_id, undefined);
      }
      assert.deepEqual(await a.pending(), [], 'nobody was announced');
      const admitted = await b.join(room, 'open sesame');
      assert.equal(admitted.error, undefined);
      assert.equal(admitted.users.length, 2);
      await a.next('user_joined');
      a.close();
      b.close();
    });

    test('a member of one room cannot send to another or push a key into it', async () => {
      const [a, b, c] = [await connect(0), await connect(1), await connect(2)];
      const roomA = freshRoom('a');
      const roomB = freshRoom('b');
      await a.join(roomA);
      await b.join(roomB);
      await c.join(roomB);
      await b.next('user_joined');
      const wrapped = await wrapSessionKey(await makeSessionKey(), b.publicKey);

      a.emit('share_session_key', { room_id: roomB, target_user_id: b.userId, encrypted_key: wrapped });
      a.emit('share_session_key', { room_id: roomA, target_user_id: b.userId, encrypted_key: wrapped });
      a.emit('request_session_key', { room_id: roomB, public_key: a.publicKey });
      a.emit('send_message', await encryptText(await makeSessionKey(), 'intrusion'));
      const own = await a.next('new_message');
      assert.equal(own.sender_id, a.userId, "the message stays in the sender's room");
      assert.deepEqual(await b.pending(), []);
      assert.deepEqual(await c.pending(0), []);
      const joinedB = await (await connect(3)).join(roomB);
      assert.equal(joinedB.message_count, 0, 'nothing was stored in the other room');
      for (const p of [a, b, c]) p.close();
    });

    test('malformed events are answered without harming the other members', async () => {
      const [a, b] = [await connect(0), await connect(1)];
      const room = freshRoom('malformed');
      await a.join(room);
      await b.join(room);
      await a.next('user_joined');

      b.emit('join_room', { room_id: 'no spaces allowed', public_key: b.publicKey, password: '' });
      assert.ok((await b.next('room_joined')).error);
      b.emit('join_room', { room_id: room, public_key: 'bm90IGEga2V5', password: '' });
      assert.ok((await b.next('room_joined')).error);
      b.emit('join_room', 'just a string');
      assert.ok((await b.next('room_joined')).error);
      const bad = [
        ['send_message', { encrypted_content: 'not base64!', iv: 'AAAAAAAAAAAAAAAA' }],
        ['send_message', { encrypted_content: 'AAAAAAAAAAAAAAAAAAAAAAAA', iv: 'AAAA' }],
        ['send_message', { encrypted_content: 42, iv: null }],
        ['send_message', undefined],
        ['share_session_key', { room_id: room, target_user_id: a.userId, encrypted_key: '***' }],
        ['request_session_key', { room_id: room, public_key: { nested: true } }],
        ['no_such_event', { x: 1 }],
      ];
      for (const [event, payload] of bad) {
        b.emit(event, payload);
        const answer = await b.next('error');
        assert.equal(typeof answer.error, 'string', `${event} ${JSON.stringify(payload)}`);
      }
      assert.deepEqual(await a.pending(), [], 'nothing reached the other member');

      const sessionKey = await makeSessionKey();
      b.emit('send_message', await encryptText(sessionKey, 'still fine'));
      assert.equal(await decryptText(sessionKey, await a.next('new_message')), 'still fine');
      await b.next('new_message');
      assert.ok(a.socket.connected && b.socket.connected);
      a.close();
      b.close();
    });

    test('a departure is announced to the others', async () => {
      const [a, b] = [await connect(0), await connect(1)];
      const room = freshRoom('leave');
      await a.join(room);
      await b.join(room);
      b.close();
      assert.equal((await a.next('user_left')).user_id, b.userId);
      await a.join(freshRoom('next'));
      a.close();
    });
  });
}
