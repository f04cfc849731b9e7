// Two and then three members in one room, each a real page in Chromium:
// the room is created with an empty room field, the key travels from holder
// to newcomer wrapped for the newcomer alone, messages go both ways, and a
// newcomer reads the history that came before the key.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openStage, skipReason, eventually } from './harness.mjs';

describe('chatting in a room', { skip: skipReason }, () => {
  let stage;
  let alice;
  let bob;
  let carol;
  let roomId;

  before(async () => {
    stage = await openStage();
    [alice, bob, carol] = await Promise.all(['alice', 'bob', 'carol'].map((n) => stage.client(n)));
  });

  after(() => stage?.close());

  test('A creates a room with an empty room field and holds a fresh key', async () => {
    await alice.createRoom();
    await alice.waitChatScreen();
    roomId = await alice.roomId();
    assert.match(roomId, /^[0-9A-F]{6}$/);
    const [join] = await alice.sentEvents('join_room');
    assert.deepEqual(Object.keys(join.payload), ['room_id', 'public_key', 'password']);
    assert.equal(join.payload.room_id, roomId);
    assert.equal(join.payload.public_key.length, 392);
    assert.equal(join.payload.password, '');
    await alice.waitInputEnabled();
    assert.equal(await alice.text('userCounter'), 'Users: 1');
    assert.equal(await alice.text('messageCounter'), 'Messages: 0/256');
    assert.equal((await alice.sentEvents('request_session_key')).length, 0);
    assert.equal((await alice.inputState()).placeholder, 'Message Kelvarin…');
  });

  test('B joins by ID and receives the key from A, wrapped for B', async () => {
    await bob.joinRoom(roomId);
    await bob.waitChatScreen();
    await bob.waitInputEnabled();
    const [bobJoined] = await bob.receivedEvents('room_joined');
    assert.equal(bobJoined.payload.is_first_user, false);
    const bobId = bobJoined.payload.user_id;

    const shares = await alice.sentEvents('share_session_key');
    assert.equal(shares.length >= 1, true);
    assert.equal(shares[0].payload.target_user_id, bobId);
    assert.equal(shares[0].payload.room_id, roomId);
    assert.equal(shares[0].payload.encrypted_key.length, 344);
    const [received] = await bob.receivedEvents('session_key_received');
    assert.equal(received.payload.encrypted_key, shares[0].payload.encrypted_key, 'delivered unchanged');

    await bob.waitEntry(
      (e) => e.kind === 'system' && e.text === '🔑 Session key received - you can now chat!',
      'key received',
    );
    await alice.waitEntry((e) => e.kind === 'system' && /^.+ joined the room$/.test(e.text), 'join notice');
    assert.equal(await alice.text('userCounter'), 'Users: 2');
    assert.equal(await bob.text('userCounter'), 'Users: 2');
  });

  test('messages go both ways; each sees its own as own, and only after the echo', async () => {
    await alice.send('  hello from alice  ');
    const aliceOwn = await alice.waitEntry((e) => e.text === 'hello from alice', 'own message');
    const atBob = await bob.waitEntry((e) => e.text === 'hello from alice', 'message from alice');
    assert.equal(aliceOwn.kind, 'sent');
    assert.equal(aliceOwn.ownAvatar, true);
    assert.equal(atBob.kind, 'received');
    assert.equal(atBob.ownAvatar, false);
    assert.equal(atBob.name, aliceOwn.name);
    assert.equal(atBob.id, aliceOwn.id);
    assert.notEqual(atBob.id, '');
    assert.equal((await alice.inputState()).value, '', 'input emptied after the send');

    // The own entry went in only once the relay's echo had arrived.
    const wire = await alice.wire();
    const echo = wire.received.find((r) => r.event === 'new_message');
    const inserted = wire.inserted.find((i) => i.id === aliceOwn.id);
    assert.ok(echo && inserted && inserted.at >= echo.at);
    const [sent] = wire.sent.filter((s) => s.event === 'send_message');
    assert.deepEqual(Object.keys(sent.payload), ['encrypted_content', 'iv']);
    assert.equal(sent.payload.iv.length, 16);
    assert.ok(!JSON.stringify(sent.payload).includes('hello'), 'only ciphertext leaves the page');

    await bob.send('hi alice');
    assert.equal((await bob.waitEntry((e) => e.text === 'hi alice', 'own reply')).kind, 'sent');
    assert.equal((await alice.waitEntry((e) => e.text === 'hi alice', 'reply')).kind, 'received');
    for (const client of [alice, bob]) {
      await eventually(async () => assert.equal(await client.text('messageCounter'), 'Messages: 2/256'), 'counter');
    }
  });

  test('the same text twice leaves with two different IVs and ciphertexts', async () => {
    await new Promise((r) => setTimeout(r, 1000));
    await alice.send('same');
    await alice.waitEntry((e) => e.text === 'same', 'first');
    await new Promise((r) => setTimeout(r, 1000));
    await alice.send('same');
    await eventually(
      async () => assert.equal((await alice.entries()).filter((e) => e.text === 'same').length, 2),
      'second',
    );
    const sends = (await alice.sentEvents('send_message')).slice(-2).map((s) => s.payload);
    assert.notEqual(sends[0].iv, sends[1].iv);
    assert.notEqual(sends[0].encrypted_content, sends[1].encrypted_content);
  });

  test('a third member C with two key holders takes one key and ignores the other', async () => {
    await carol.joinRoom(roomId);
    await carol.waitChatScreen();
    await carol.waitInputEnabled();
    // Both holders answer the newcomer.
    await carol.waitReceived('session_key_received', 2);
    await eventually(
      () => assert.equal(carol.logged('ℹ️ Session key already exists, ignoring duplicate').length >= 1, true),
      'duplicate log',
    );
    const entries = await carol.entries();
    assert.equal(entries.filter((e) => e.text === '🔑 Session key received - you can now chat!').length, 1);
    // History from before C came: it arrives before the key and opens, in
    // its order, as soon as the key is there.
    await eventually(
      async () =>
        assert.deepEqual(
          (await carol.entries()).filter((e) => e.kind !== 'system').map((e) => [e.kind, e.text]),
          [
            ['received', 'hello from alice'],
            ['received', 'hi alice'],
            ['received', 'same'],
            ['received', 'same'],
          ],
        ),
      "carol reads the room's history",
    );

    await carol.send('carol here');
    for (const client of [alice, bob]) {
      assert.equal((await client.waitEntry((e) => e.text === 'carol here', 'carol message')).kind, 'received');
    }
    assert.equal(await carol.text('userCounter'), 'Users: 3');
  });
});
