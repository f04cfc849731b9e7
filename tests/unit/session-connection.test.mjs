// Connection lifecycle against a fake connection: the client's own reconnect
// timer, the re-join after a renewed connection, and the answers to the relay.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSession } from './session-fakes.mjs';

describe('client reconnect timer', () => {
  test('losses in a row wait 2000 ms x 2^n, and the eleventh gives up', async () => {
    const s = await makeSession().start();
    const delays = [];
    for (let loss = 1; loss <= 11; loss++) {
      const before = s.clock.scheduled.length;
      await s.socket.deliver('disconnect', 'transport close');
      const added = s.clock.scheduled.slice(before).filter((t) => t.kind === 'timeout');
      delays.push(added.length ? added[0].ms : null);
    }
    assert.deepEqual(delays, [4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 1024000, 2048000, null]);
    assert.equal(s.state.reconnectAttempts, 10);
    assert.deepEqual(s.ui.lastStatus(), { text: 'Connection failed. Please refresh the page.', isError: true });
  });

  test('a timer asks for a connection only if the link is still down when it fires', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('disconnect', 'transport close');
    // The connection's own retries win before the timer fires.
    await s.clock.advance(1500);
    await s.socket.deliver('connect');
    await s.clock.advance(3000);
    assert.equal(s.socket.connectCalls, 0);

    // A loss that the built-in retries do not mend within 4 s.
    await s.socket.deliver('disconnect', 'ping timeout');
    assert.equal(s.state.reconnectAttempts, 1, 'counter starts over after a successful connection');
    await s.clock.advance(3999);
    assert.equal(s.socket.connectCalls, 0);
    await s.clock.advance(1);
    assert.equal(s.socket.connectCalls, 1);
  });

  test('a timer firing while a renewed link waits for its namespace answer leaves it alone', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('disconnect', 'transport close');
    // The built-in retry has the link open; the namespace handshake is in flight.
    s.socket.io = { engine: { readyState: 'open' } };
    await s.clock.advance(4000);
    assert.equal(s.socket.connectCalls, 0, 'a second handshake would get the link closed');

    // Once the link is down again, a timer does ask for a connection.
    s.socket.io.engine.readyState = 'closed';
    await s.socket.deliver('disconnect', 'transport close');
    await s.clock.advance(8000);
    assert.equal(s.socket.connectCalls, 1);
  });

  test('several pending timers: only those firing while down act', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('disconnect', 'transport close'); // timer at 4000
    await s.socket.deliver('disconnect', 'transport close'); // timer at 8000
    await s.clock.advance(4000);
    assert.equal(s.socket.connectCalls, 1);
    await s.socket.deliver('connect');
    await s.clock.advance(10000);
    assert.equal(s.socket.connectCalls, 1, 'the second timer found the link up');
  });
});

describe('what the user sees on connection events', () => {
  test('loss, failed attempt and server error each leave their own status and badge', async () => {
    const s = await makeSession().start();
    assert.deepEqual(s.ui.badge, [true]);
    assert.equal(s.state.isConnected, true);

    await s.socket.deliver('disconnect', 'transport close');
    assert.deepEqual(s.ui.lastStatus(), { text: 'Connection lost. Attempting to reconnect...', isError: true });
    assert.deepEqual(s.ui.badge, [true, false]);
    assert.equal(s.state.isConnected, false);
    const inputUpdates = s.ui.inputStateCalls;

    await s.socket.deliver('connect_error', new Error('xhr poll error'));
    assert.deepEqual(s.ui.lastStatus(), {
      text: 'Connection error. Please check your internet connection.',
      isError: true,
    });
    assert.deepEqual(s.ui.badge, [true, false], 'a failed attempt leaves the badge');
    assert.equal(s.ui.inputStateCalls, inputUpdates, 'and the input state');
    assert.equal(s.state.reconnectAttempts, 1, 'and the counter');

    await s.socket.deliver('error', { secret: 'payload' });
    assert.deepEqual(s.ui.lastStatus(), { text: 'Connection error occurred', isError: true });
    assert.ok(!s.ui.statuses.some((st) => st.text.includes('payload')), 'the payload is not shown');
  });

  test('back online outside a room, the welcome screen says ready again; any other text stays', async () => {
    for (const [before, after] of [
      ['disconnect', 'Ready to join a room'],
      ['connect_error', 'Ready to join a room'],
      ['error', 'Connection error occurred'],
    ]) {
      const s = await makeSession().start();
      await s.socket.deliver('disconnect', 'transport close');
      if (before !== 'disconnect') await s.socket.deliver(before, new Error('refused'));
      await s.socket.deliver('connect');
      assert.equal(s.ui.statusText(), after, `after ${before}`);
    }

    // In a room the re-join's answer speaks instead.
    const inRoom = await makeSession().start();
    await inRoom.enterRoom({ is_first_user: true });
    await inRoom.socket.deliver('disconnect', 'transport close');
    await inRoom.socket.deliver('connect');
    assert.equal(inRoom.ui.statusText(), 'Connection lost. Attempting to reconnect...');
  });

  test('a first attempt that fails never shows the badge as disconnected', async () => {
    const s = makeSession();
    await s.app.initializeApp();
    await s.socket.deliver('connect_error', new Error('refused'));
    assert.deepEqual(s.ui.badge, []);
  });

  test('user_connected takes a non-empty ID only', async () => {
    const s = await makeSession().start();
    for (const payload of [undefined, {}, { user_id: '' }, { user_id: 42 }])
      await s.socket.deliver('user_connected', payload);
    assert.equal(s.state.currentUserId, null);
    await s.socket.deliver('user_connected', { user_id: 'u-1' });
    assert.equal(s.state.currentUserId, 'u-1');
  });

  test('each server ping gets exactly one pong, also before any room', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('ping');
    await s.socket.deliver('ping');
    assert.deepEqual(s.socket.sentEvents('pong'), [{ event: 'pong' }, { event: 'pong' }]);
  });
});

describe('re-join after a renewed connection', () => {
  test('inside a room: join_room for the current room with the password it was joined with', async () => {
    const s = await makeSession().start();
    s.ui.fields.roomPasswordInput = 'hunter2';
    await s.app.joinSpecificRoom('vault', 'hunter2');
    await s.enterRoom({ room_id: 'vault' });
    s.socket.sent.length = 0;

    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    assert.deepEqual(s.socket.sentEvents('join_room'), [
      { event: 'join_room', payload: { room_id: 'vault', public_key: 'OWN-PUBLIC-KEY', password: 'hunter2' } },
    ]);
  });

  test('the re-join password is empty for a room entered otherwise, and gone after unload', async () => {
    const s = await makeSession().start();
    await s.app.joinSpecificRoom('vault', 'hunter2');
    await s.enterRoom({ room_id: 'lobby' }); // the relay answered with another room
    s.socket.sent.length = 0;
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    assert.equal(s.socket.sentEvents('join_room')[0].payload.password, '');

    await s.app.joinSpecificRoom('lobby', 'pw');
    s.app.clearSensitiveData();
    s.socket.sent.length = 0;
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    assert.equal(s.socket.sentEvents('join_room')[0].payload.password, '');
  });

  test('each connection names the user anew; every name it was given stays its own', async () => {
    const s = await makeSession().start();
    await s.socket.deliver('user_connected', { user_id: 'first-link' });
    await s.enterRoom({ room_id: 'lobby', user_id: 'first-room' });
    await s.socket.deliver('disconnect', 'transport close');
    await s.socket.deliver('connect');
    await s.socket.deliver('user_connected', { user_id: 'second-link' });
    await s.enterRoom({ room_id: 'lobby', user_id: 'second-room' });
    // A refused or invalid answer names nobody.
    await s.socket.deliver('room_joined', { error: 'Wrong password', user_id: 'refused' });
    await s.socket.deliver('room_joined', { room_id: 'bad room', user_id: 'invalid' });

    assert.equal(s.state.currentUserId, 'second-room');
    assert.deepEqual([...s.state.ownUserIds], ['first-link', 'first-room', 'second-link', 'second-room']);
  });

  test('no re-join outside a room, before the keys are ready, or without an exportable key', async () => {
    const outside = await makeSession().start();
    await outside.socket.deliver('connect');
    assert.equal(outside.socket.sentEvents('join_room').length, 0);

    const notReady = makeSession();
    notReady.keys.generateKeyPair = () => new Promise(() => {}); // still preparing
    notReady.app.initializeApp();
    notReady.state.currentRoom = 'lobby';
    await notReady.socket.deliver('connect');
    assert.equal(notReady.socket.sentEvents('join_room').length, 0);

    const broken = await makeSession().start();
    await broken.enterRoom();
    broken.state.keyPair = { publicKey: 'restored-unexportable' };
    broken.socket.sent.length = 0;
    const statuses = broken.ui.statuses.length;
    await broken.socket.deliver('connect');
    assert.equal(broken.socket.sentEvents('join_room').length, 0);
    assert.equal(broken.ui.statuses.length, statuses, 'nothing on screen');
  });
});
