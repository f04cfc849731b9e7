// Entering rooms and the session-key exchange against a fake connection:
// the entry operations, the relay's room_joined answer, the key request
// retry, key handover, and the interleavings of those at their waits.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSession, deferred, settle } from './session-fakes.mjs';

const joins = (s) => s.socket.sentEvents('join_room').map((e) => e.payload);

describe('joinRoom and createRoom', () => {
  const cases = [
    { typed: '', sent: 'C0FFEE', why: 'empty field creates a room' },
    { typed: ' \t ', sent: 'C0FFEE', why: 'white space only creates a room' },
    { typed: ' abc ', sent: 'abc', why: 'surrounding spaces are trimmed' },
    { typed: 'abc-1_X', sent: 'abc-1_X', why: 'hyphen and underscore' },
    { typed: 'a b', sent: null, why: 'inner space refused' },
    { typed: 'x'.repeat(33), sent: null, why: '33 characters refused' },
    { typed: 'café', sent: null, why: 'non-ASCII letter refused' },
  ];
  for (const { typed, sent, why } of cases) {
    test(`${why}: ${JSON.stringify(typed)}`, async () => {
      const s = await makeSession().start();
      s.ui.fields.roomInput = typed;
      s.ui.fields.roomPasswordInput = ' pw ';
      await s.app.joinRoom();
      if (sent === null) {
        assert.deepEqual(joins(s), []);
        assert.deepEqual(s.ui.lastStatus(), {
          text: 'Invalid room ID format. Use only letters, numbers, hyphens and underscores.',
          isError: true,
        });
      } else {
        assert.deepEqual(
          joins(s),
          [{ room_id: sent, public_key: 'OWN-PUBLIC-KEY', password: ' pw ' }],
          'password untrimmed',
        );
        assert.deepEqual(s.ui.lastStatus(), { text: 'Joining room...', isError: false });
      }
    });
  }

  test('joining while the key pair is still being prepared sends nothing', async () => {
    const s = makeSession();
    s.keys.generateKeyPair = () => new Promise(() => {});
    s.app.initializeApp();
    s.ui.fields.roomInput = 'abc';
    await s.app.joinRoom();
    await s.app.createRoom();
    assert.deepEqual(joins(s), []);
    assert.deepEqual(s.ui.statuses, [
      { text: 'Loading or generating encryption keys...', isError: false },
      { text: 'Error: Encryption keys not ready', isError: true },
      { text: 'Error: Encryption keys not ready', isError: true },
    ]);
  });

  test('a failed export is reported and sends nothing', async () => {
    const s = await makeSession().start();
    s.state.keyPair = { publicKey: 'unexportable' };
    await s.app.joinSpecificRoom('abc', '');
    assert.deepEqual(joins(s), []);
    assert.deepEqual(s.ui.lastStatus(), { text: 'Error: Failed to join room', isError: true });
    assert.ok(s.log.has('Failed to join room:', 'error'));
  });

  test('another room drops the held key; the current room keeps it', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'lobby', is_first_user: true });
    const key = s.state.sessionKey;
    await s.app.joinSpecificRoom('lobby', '');
    assert.equal(s.state.sessionKey, key);
    await s.app.joinSpecificRoom('elsewhere', '');
    assert.equal(s.state.sessionKey, null);
    assert.equal(s.state.currentRoom, 'lobby', 'the room changes only with the answer');
  });
});

describe('room_joined', () => {
  test('a refusal shows the relay text and changes nothing', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'lobby', is_first_user: true });
    const before = { room: s.state.currentRoom, key: s.state.sessionKey, user: s.state.currentUserId };
    const calls = s.ui.inputStates.length;
    await s.socket.deliver('room_joined', { error: 'Wrong password', room_id: 'other', user_id: 'x' });
    assert.deepEqual(s.ui.lastStatus(), { text: 'Wrong password', isError: true });
    assert.deepEqual({ room: s.state.currentRoom, key: s.state.sessionKey, user: s.state.currentUserId }, before);
    assert.equal(s.ui.inputStates.length, calls + 1);
  });

  for (const [why, payload] of [
    ['no payload', undefined],
    ['no user_id', { room_id: 'lobby' }],
    ['empty user_id', { room_id: 'lobby', user_id: '' }],
    ['room ID with a space', { room_id: 'a b', user_id: 'me' }],
    ['room ID of 33 characters', { room_id: 'r'.repeat(33), user_id: 'me' }],
  ]) {
    test(`an invalid answer is rejected whole: ${why}`, async () => {
      const s = await makeSession().start();
      await s.socket.deliver('room_joined', payload);
      assert.deepEqual(s.ui.lastStatus(), { text: 'Error joining room', isError: true });
      assert.equal(s.state.currentRoom, null);
      assert.equal(s.ui.chatShown, false, 'still on the welcome screen');
      assert.ok(s.log.has('❌ Error processing room_joined:', 'error'));
    });
  }

  test('the first member makes the key; screens and counters switch', async () => {
    const s = await makeSession().start();
    await s.enterRoom({
      room_id: 'lobby',
      user_id: 'me',
      users: ['me'],
      user_keys: { me: 'OWN-PUBLIC-KEY' },
      message_count: 0,
      is_first_user: true,
    });
    assert.equal(s.ui.chatShown, true);
    assert.deepEqual(s.ui.roomInfo, { roomId: 'lobby', users: 1, messageCount: 0 });
    assert.deepEqual(s.ui.inputStates.at(-1), { connected: true, hasSessionKey: true }, 'the input opens');
    assert.deepEqual(s.state.sessionKey, { id: 'generated-lobby' });
    assert.deepEqual(s.keyStorage.stored.get('lobby'), { id: 'generated-lobby' });
    assert.deepEqual(s.ui.lastStatus(), {
      text: "You're the first user! Session key generated. Others will receive it when they join.",
      isError: false,
    });
    assert.equal(s.socket.sentEvents('request_session_key').length, 0);
  });

  test('a first member with a stored key gets a new one that replaces it', async () => {
    const s = await makeSession().start();
    s.keyStorage.stored.set('lobby', { id: 'old' });
    await s.enterRoom({ is_first_user: true });
    assert.deepEqual(s.keyStorage.stored.get('lobby'), { id: 'generated-lobby' });
  });

  test('a re-join the relay takes for a new room keeps the key in use and hands that one on', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    const roomKey = s.state.sessionKey;
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    await s.enterRoom({ user_id: 'me-again', is_first_user: true });
    assert.equal(s.state.sessionKey, roomKey);
    assert.equal(s.keyStorage.stored.get('lobby'), roomKey);
    await s.socket.deliver('user_joined', { user_id: 'bob', public_key: 'BOB-KEY' });
    assert.equal(
      s.socket.sentEvents('share_session_key').at(-1).payload.encrypted_key,
      `wrapped(${roomKey.id} for BOB-KEY)`,
    );
  });

  test('a returning member uses the stored key and asks nobody', async () => {
    const s = await makeSession().start();
    s.keyStorage.stored.set('lobby', { id: 'stored' });
    await s.enterRoom({ message_count: 3, messages: [{ id: 1 }, { id: 2 }] });
    assert.deepEqual(s.ui.lastStatus(), { text: 'Session key available. You can chat.', isError: false });
    assert.equal(s.socket.sentEvents('request_session_key').length, 0);
    await s.enterRoom({ message_count: 3, messages: [{ id: 1, iv: 'i1', encrypted_content: 'c1' }] });
    assert.deepEqual(
      s.ui.displayed.map((d) => d.text),
      ['[Encrypted message]', '[Encrypted message]', 'plain(c1 with stored)'],
      'history decrypts with the stored key; records without ciphertext stay sealed',
    );
    assert.equal(s.ui.messageCount, 3);
  });

  test('the history is shown one entry at a time, in order, objects only', async () => {
    const s = await makeSession().start();
    s.keyStorage.stored.set('lobby', { id: 'k' });
    const gates = new Map();
    s.keys.decryptMessageGate = (encrypted) => {
      const d = deferred();
      gates.set(encrypted, d);
      return d.promise;
    };
    const sealed = (id) => ({ id, iv: `iv-${id}`, encrypted_content: id });
    const done = s.socket.deliver('room_joined', {
      room_id: 'lobby',
      user_id: 'me',
      messages: [sealed('a'), 'junk', null, 7, sealed('b'), sealed('c')],
    });
    await done;
    assert.deepEqual([...gates.keys()], ['a'], 'the next waits for the previous');
    assert.deepEqual(s.ui.displayed, []);
    gates.get('a').resolve();
    await settle();
    assert.deepEqual(
      s.ui.displayed.map((d) => d.messageId),
      ['a'],
    );
    assert.deepEqual([...gates.keys()], ['a', 'b']);
    gates.get('b').resolve();
    await settle();
    gates.get('c').resolve();
    await settle();
    assert.deepEqual(
      s.ui.displayed.map((d) => d.text),
      ['plain(a with k)', 'plain(b with k)', 'plain(c with k)'],
    );
    assert.ok(s.log.has('🏠 Room joined successfully.'));
  });

  test('counters fall back to 0 and the member table to empty', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('room_joined', {
      room_id: 'lobby',
      user_id: 'me',
      users: 'many',
      message_count: 'lots',
      user_keys: ['x'],
    });
    assert.deepEqual(s.ui.roomInfo, { roomId: 'lobby', users: 0, messageCount: 0 });
    assert.equal(s.state.roomUsers.size, 0);
  });
});

describe('key request retry', () => {
  test('with no key holder: requests at 0, 3, 6 and 9 s, the failure text at 12 s', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'lonely' });
    const requests = () => s.socket.sentEvents('request_session_key');
    assert.deepEqual(s.ui.lastStatus(), { text: 'Requesting session key from other users...', isError: false });
    assert.deepEqual(requests()[0].payload, { room_id: 'lonely', public_key: 'OWN-PUBLIC-KEY' });
    const counts = [];
    for (let t = 1; t <= 5; t++) {
      await s.clock.advance(3000);
      counts.push(requests().length);
    }
    assert.deepEqual(counts, [2, 3, 4, 4, 4]);
    assert.deepEqual(s.ui.lastStatus(), {
      text: 'Failed to obtain session key. Try leaving and rejoining the room.',
      isError: true,
    });
    assert.equal(s.ui.statuses.filter((st) => st.text.startsWith('Failed to obtain')).length, 1);
    assert.equal(s.state.sessionKey, null);
    assert.ok(s.log.has('🔄 Retrying session key request (3/3)'));
  });

  test('a key arriving in between ends the retry at its next tick, silently', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    await s.clock.advance(4000); // one repeat out
    await s.socket.deliver('session_key_received', { encrypted_key: 'wrapped-for-me' });
    await s.clock.advance(20000);
    assert.equal(s.socket.sentEvents('request_session_key').length, 2);
    assert.ok(!s.ui.statuses.some((st) => st.text.startsWith('Failed to obtain')));
    assert.equal(s.clock.pending(), 0, 'the retry is gone');
  });

  test('each repeat names the room current at its tick', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'first' });
    s.state.currentRoom = 'second';
    await s.clock.advance(3000);
    assert.deepEqual(
      s.socket.sentEvents('request_session_key').map((e) => e.payload.room_id),
      ['first', 'second'],
    );
  });
});

describe('key handover', () => {
  test('a key holder wraps the key for each newcomer with the key that came with it', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ is_first_user: true, user_keys: { me: 'OWN-PUBLIC-KEY' }, users: ['me'] });
    await s.socket.deliver('user_joined', { user_id: 'bob-id', public_key: 'BOB-KEY', display_name: 'bob' });
    await s.socket.deliver('user_joined', { user_id: 'anon-id', public_key: 'ANON-KEY', display_name: '' });
    assert.deepEqual(
      s.socket.sentEvents('share_session_key').map((e) => e.payload),
      [
        { room_id: 'lobby', target_user_id: 'bob-id', encrypted_key: 'wrapped(generated-lobby for BOB-KEY)' },
        { room_id: 'lobby', target_user_id: 'anon-id', encrypted_key: 'wrapped(generated-lobby for ANON-KEY)' },
      ],
    );
    assert.deepEqual(s.ui.system, ['bob joined the room', 'User joined the room']);
    assert.equal(s.ui.users, 3);
  });

  test('user_joined without its fields is ignored; without a key nothing is shared', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    for (const payload of [undefined, { user_id: 'x' }, { public_key: 'K' }, { user_id: '', public_key: 'K' }]) {
      await s.socket.deliver('user_joined', payload);
    }
    assert.deepEqual(s.ui.system, []);
    await s.socket.deliver('user_joined', { user_id: 'bob', public_key: 'BOB-KEY' });
    assert.deepEqual(s.ui.system, ['User joined the room']);
    assert.equal(s.socket.sentEvents('share_session_key').length, 0);
  });

  test('a newcomer key that cannot be imported is only logged', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ is_first_user: true });
    await s.socket.deliver('user_joined', { user_id: 'bob', public_key: 'not-a-key' });
    assert.equal(s.socket.sentEvents('share_session_key').length, 0);
    assert.ok(s.log.has('Failed to share session key with new user:', 'error'));
    assert.equal(s.state.roomUsers.get('bob'), 'not-a-key');
  });

  test('request_session_key: answered with a key, logged without one or without a payload', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    await s.socket.deliver('request_session_key', { requester_user_id: 'carol', public_key: 'CAROL-KEY' });
    assert.ok(s.log.has('Cannot fulfill session key request - missing data'));
    await s.socket.deliver('request_session_key', undefined);
    assert.ok(s.log.has('Error processing request_session_key:', 'error'));
    assert.equal(s.socket.sentEvents('share_session_key').length, 0);

    s.state.sessionKey = { id: 'held' };
    await s.socket.deliver('request_session_key', {
      requester_user_id: 'carol',
      public_key: 'CAROL-KEY',
      room_id: 'other',
    });
    assert.deepEqual(
      s.socket.sentEvents('share_session_key').map((e) => e.payload),
      [{ room_id: 'lobby', target_user_id: 'carol', encrypted_key: 'wrapped(held for CAROL-KEY)' }],
    );
  });

  test('user_left removes the member, recounts and says so, also for an unknown ID', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ user_keys: { me: 'K1', bob: 'K2' }, is_first_user: true });
    await s.socket.deliver('user_left', { user_id: 'bob' });
    await s.socket.deliver('user_left', { user_id: 'ghost' });
    await s.socket.deliver('user_left', {});
    assert.equal(s.ui.users, 1);
    assert.deepEqual(s.ui.system, ['User left the room', 'User left the room']);
    assert.ok(s.state.sessionKey, 'the key stays');
  });
});

describe('session_key_received', () => {
  test('the first key is taken, stored, saved and announced; later ones are ignored', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-bob' });
    assert.deepEqual(s.state.sessionKey, { id: 'unwrapped(from-alice with own-private)' });
    assert.deepEqual(
      s.keyStorage.storeCalls.map((c) => c.roomId),
      ['lobby'],
    );
    assert.equal(s.keyStorage.forceSaves, 1);
    assert.deepEqual(s.ui.system, ['🔑 Session key received - you can now chat!']);
    assert.ok(
      s.ui.statuses.some((st) => st.text === 'Session key received! You can now chat securely.' && !st.isError),
    );
    assert.ok(s.log.has('ℹ️ Session key already exists, ignoring duplicate'));
  });

  test('what came before the key opens when it arrives, in this room only, also an entry still on its way in', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'elsewhere' });
    await s.socket.deliver('new_message', { iv: 'i0', encrypted_content: 'other-room', id: 1 });
    await s.enterRoom({
      messages: [
        { iv: 'i1', encrypted_content: 'c1', id: 1 },
        { encrypted_content: 'no-iv', id: 2 },
      ],
    });
    await s.socket.deliver('new_message', { iv: 'i3', encrypted_content: 'c3', id: 3 });
    // One more is still waiting for its turn in the list when the key comes.
    const late = s.socket.deliver('new_message', { iv: 'i4', encrypted_content: 'c4', id: 4 });
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    await late;
    await settle();
    const key = 'unwrapped(from-alice with own-private)';
    assert.deepEqual(
      s.ui.displayed.map((d) => d.text),
      [
        '[Encrypted message]',
        `plain(c1 with ${key})`,
        '[Encrypted message]',
        `plain(c3 with ${key})`,
        `plain(c4 with ${key})`,
      ],
    );
  });

  test('two keys unwrapped at the same time: the first to finish is the only one kept', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    const gates = {};
    s.keys.decryptGate = (wrapped) => {
      gates[wrapped] = deferred();
      return gates[wrapped].promise;
    };
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-bob' });
    gates['from-bob'].resolve();
    await settle();
    gates['from-alice'].resolve();
    await settle();
    assert.deepEqual(s.state.sessionKey, { id: 'unwrapped(from-bob with own-private)' });
    assert.equal(s.keyStorage.storeCalls.length, 1, 'stored once');
    assert.equal(s.ui.system.length, 1, 'announced once');
  });

  test('a key that cannot be unwrapped leaves room for a later copy', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    await s.socket.deliver('session_key_received', { encrypted_key: 'garbage' });
    assert.deepEqual(s.ui.lastStatus(), {
      text: 'Failed to decrypt session key - please try rejoining',
      isError: true,
    });
    assert.equal(s.state.sessionKey, null);
    await s.socket.deliver('session_key_received', { encrypted_key: 'good' });
    assert.deepEqual(s.state.sessionKey, { id: 'unwrapped(good with own-private)' });
  });

  test('invalid payloads are logged and ignored', async () => {
    const s = await makeSession().start();
    await s.enterRoom();
    for (const payload of [undefined, {}, { encrypted_key: '' }])
      await s.socket.deliver('session_key_received', payload);
    assert.equal(s.log.lines.filter((l) => l.text === '❌ Invalid session key data received').length, 3);
    assert.equal(s.state.sessionKey, null);
  });

  test('inside the desktop host the stored key is read back; a miss is a visible warning', async () => {
    const s = await makeSession({ isDesktopHost: true }).start();
    await s.enterRoom();
    s.keyStorage.loseOnStore = true;
    await s.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    assert.deepEqual(s.ui.lastStatus(), { text: 'Warning: Session key may not be saved', isError: true });
    assert.ok(s.log.has('❌ Session key storage verification failed', 'error'));
    assert.ok(s.state.sessionKey, 'the key stays in use');

    const browser = await makeSession({ isDesktopHost: false }).start();
    await browser.enterRoom();
    browser.keyStorage.loseOnStore = true;
    await browser.socket.deliver('session_key_received', { encrypted_key: 'from-alice' });
    assert.equal(browser.ui.lastStatus().text, 'Session key received! You can now chat securely.');
  });
});

describe('interleavings at the waits of room_joined', () => {
  test('a key handed over while the key file is being read survives the lookup', async () => {
    const s = await makeSession().start();
    const lookup = deferred();
    s.keyStorage.loadGate = () => lookup.promise;
    await s.socket.deliver('room_joined', { room_id: 'lobby', user_id: 'me' });
    await s.socket.deliver('session_key_received', { encrypted_key: 'early' });
    lookup.resolve();
    await settle();
    assert.deepEqual(s.state.sessionKey, { id: 'unwrapped(early with own-private)' });
    assert.deepEqual(
      s.keyStorage.stored.get('lobby'),
      { id: 'unwrapped(early with own-private)' },
      'stored under the new room',
    );
    assert.equal(s.ui.lastStatus().text, 'Session key available. You can chat.');
  });

  test("a key still held for the previous room is never backed up under the new room's name", async () => {
    const s = await makeSession().start();
    await s.enterRoom({ room_id: 'old', is_first_user: true });
    s.app.startSessionKeyBackup();
    s.keyStorage.storeCalls.length = 0;
    const lookup = deferred();
    s.keyStorage.loadGate = () => lookup.promise;
    // The relay moves the connection to another room; the backup ticks
    // while that room's key is still being looked up.
    await s.socket.deliver('room_joined', { room_id: 'new', user_id: 'me' });
    await s.clock.advance(30000);
    lookup.resolve();
    await settle();
    assert.deepEqual(s.keyStorage.storeCalls, []);
    assert.equal(s.keyStorage.stored.has('new'), false);
  });

  test('a key arriving while the request is being prepared stops the retry at its first tick', async () => {
    const s = await makeSession().start();
    const exported = deferred();
    const realExport = s.keys.exportPublicKey;
    await s.enterRoom({ room_id: 'lobby' });
    s.keys.exportPublicKey = async (k) => {
      await exported.promise;
      return realExport(k);
    };
    s.socket.sent.length = 0;
    await s.socket.deliver('room_joined', { room_id: 'lobby2', user_id: 'me' });
    await s.socket.deliver('session_key_received', { encrypted_key: 'mid-way' });
    exported.resolve();
    await settle();
    await s.clock.advance(12000);
    assert.equal(s.socket.sentEvents('request_session_key').length, 1, 'the first request still goes out');
    assert.deepEqual(s.keyStorage.stored.get('lobby2'), { id: 'unwrapped(mid-way with own-private)' });
    assert.ok(!s.ui.statuses.some((st) => st.text.startsWith('Failed to obtain')));
  });
});
