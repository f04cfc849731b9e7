// Client start-up over fakes: the order of initializeApp, what a failed key
// set-up leaves behind, the two periodic tasks, the page-level protections
// and the diagnostic operations.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeSession, deferred, settle } from './session-fakes.mjs';

describe('initializeApp', () => {
  test('events that arrive while the key pair is prepared are all handled', async () => {
    const s = makeSession();
    const keysDone = deferred();
    s.keys.generateKeyPair = async () => {
      await keysDone.promise;
      return { keyPair: { publicKey: 'own-public' }, temporary: false, fallback: false };
    };
    const starting = s.app.initializeApp();
    assert.equal(s.socket.url, 'https://relay.test', 'one connection to the configured relay');
    await s.socket.deliver('connect');
    await s.socket.deliver('user_connected', { user_id: 'early-id' });
    await s.socket.deliver('ping');
    assert.equal(s.state.isConnected, true);
    assert.deepEqual(s.ui.badge, [true]);
    assert.equal(s.state.currentUserId, 'early-id');
    assert.equal(s.socket.sentEvents('pong').length, 1);
    keysDone.resolve();
    await starting;
    assert.equal(s.state.keysReady, true);
  });

  test('every relay event has a handler and none lets a failure escape into the connection', async () => {
    const s = makeSession();
    await s.app.initializeApp();
    const expected = [
      'connect',
      'disconnect',
      'connect_error',
      'user_connected',
      'room_joined',
      'user_joined',
      'request_session_key',
      'session_key_received',
      'new_message',
      'user_left',
      'error',
      'ping',
    ];
    assert.deepEqual([...s.socket.handlers.keys()].sort(), [...expected].sort());
    s.ui.updateStatus = () => {
      throw new Error('status line gone');
    };
    for (const event of expected) {
      assert.doesNotThrow(() => s.socket.handlers.get(event)(undefined), event);
    }
    await settle();
  });

  test('a failed key set-up is reported; connection and handlers stay, protections are absent', async () => {
    const s = makeSession();
    s.keys.generateKeyPair = async () => {
      const error = new Error('Key generation failed completely');
      error.code = 'KEY_GEN_ERROR';
      throw error;
    };
    await s.app.initializeApp();
    assert.deepEqual(s.ui.lastStatus(), { text: 'Failed to initialize application', isError: true });
    assert.ok(s.log.has('Failed to initialize app:', 'error'));
    assert.equal(s.state.keysReady, false);
    assert.ok(s.socket.handlers.has('room_joined'));
    assert.equal(s.doc.listeners.has('visibilitychange'), false);
    assert.equal(s.win.listeners.size, 0);
    s.ui.fields.roomInput = 'abc';
    await s.app.joinRoom();
    assert.deepEqual(s.ui.lastStatus(), { text: 'Error: Encryption keys not ready', isError: true });
  });

  test('inside the desktop host every relay event is logged as received', async () => {
    const host = makeSession({ isDesktopHost: true });
    await host.app.initializeApp();
    await host.socket.deliver('ping');
    assert.ok(host.log.has('SOCKET RECV ping'));

    const browser = makeSession();
    await browser.app.initializeApp();
    await browser.socket.deliver('ping');
    assert.ok(!browser.log.has('SOCKET RECV'));
  });
});

describe('periodic tasks', () => {
  test('connection health: a volatile ping at each 30 s tick while connected, none while down', async () => {
    const s = makeSession();
    s.app.startConnectionHealth();
    await s.clock.advance(30000);
    assert.deepEqual(s.socket.volatileSent, [], 'no connection yet');
    await s.app.initializeApp();
    await s.clock.advance(30000);
    assert.deepEqual(s.socket.volatileSent, [], 'not connected');
    await s.socket.deliver('connect');
    await s.clock.advance(29999);
    assert.equal(s.socket.volatileSent.length, 0);
    await s.clock.advance(1);
    assert.deepEqual(s.socket.volatileSent, [{ event: 'ping', payload: undefined }]);
    await s.socket.deliver('disconnect', 'transport close');
    await s.clock.advance(30000);
    assert.equal(s.socket.volatileSent.length, 1);
    assert.equal(s.socket.sentEvents('ping').length, 0, 'never queued');
  });

  test('session-key backup stores the current room key at each tick and warns on failure', async () => {
    const s = await makeSession({ isDesktopHost: true }).start();
    s.app.startSessionKeyBackup();
    await s.clock.advance(30000);
    assert.equal(s.keyStorage.storeCalls.length, 0, 'nothing to back up outside a room');
    await s.enterRoom({ room_id: 'lobby', is_first_user: true });
    s.keyStorage.storeCalls.length = 0;
    await s.clock.advance(30000);
    assert.deepEqual(
      s.keyStorage.storeCalls.map((c) => c.roomId),
      ['lobby'],
    );
    assert.ok(s.log.has('🔄 Periodic session key backup completed'));
    s.keyStorage.failStore = true;
    await s.clock.advance(30000);
    assert.ok(s.log.has('⚠️ Periodic session key backup failed:', 'warn'));
    s.keyStorage.failStore = false;
    await s.clock.advance(30000);
    assert.equal(s.keyStorage.storeCalls.length, 3, 'the next tick tries again');
  });
});

describe('keys not in the key file yet', () => {
  // What the key store answers at each 5 s check, in turn; the last repeats.
  const answers = (...list) => {
    let i = 0;
    return async () => list[Math.min(i++, list.length - 1)];
  };
  const saved = { keyPairHeld: false, failure: null };

  test('each notice stays while its cause lasts, follows a new reason, and the checks stop once all is in', async () => {
    const s = makeSession();
    const check = answers(
      { keyPairHeld: true, failure: null },
      { keyPairHeld: true, failure: 'No space left on device' },
      { keyPairHeld: false, failure: 'Permission denied' },
      saved,
    );
    s.app.onKeysUnsaved(check);
    s.app.onKeysUnwritable('No space left on device', check);
    assert.deepEqual(
      [...s.ui.notices],
      [
        ['unsaved', true],
        ['unwritable', 'No space left on device'],
      ],
    );
    assert.equal(s.clock.pending(), 1, 'one watch for both');

    await s.clock.advance(5000);
    assert.deepEqual([...s.ui.notices], [['unsaved', true]], 'the file was written: only the keyring is waited for');
    await s.clock.advance(5000);
    assert.deepEqual(
      [...s.ui.notices],
      [
        ['unsaved', true],
        ['unwritable', 'No space left on device'],
      ],
    );
    await s.clock.advance(5000);
    assert.deepEqual([...s.ui.notices], [['unwritable', 'Permission denied']]);
    await s.clock.advance(5000);
    assert.deepEqual([...s.ui.notices], []);
    assert.equal(s.clock.pending(), 0);
    assert.ok(s.log.lines.some((l) => l.text.includes('The new keys are in the key file now')));
  });

  test('a check that fails keeps the notice and the watch', async () => {
    const s = makeSession();
    let fail = true;
    s.app.onKeysUnwritable('Read-only file system', async () => {
      if (fail) throw new Error('bridge gone');
      return saved;
    });
    await s.clock.advance(5000);
    assert.equal(s.ui.notices.get('unwritable'), 'Read-only file system');
    assert.equal(s.clock.pending(), 1);
    fail = false;
    await s.clock.advance(5000);
    assert.equal(s.ui.notices.size, 0);
  });
});

describe('page-level protections', () => {
  test('hiding the page erases the typed message; unloading drops key, members and password', async () => {
    const s = await makeSession().start();
    await s.enterRoom({ is_first_user: true, user_keys: { me: 'K' } });
    const keyPair = s.state.keyPair;
    s.ui.fields.messageInput = 'draft';
    s.ui.fields.roomPasswordInput = 'secret';

    s.doc.visibilityState = 'visible';
    s.doc.dispatch('visibilitychange');
    assert.equal(s.ui.fields.messageInput, 'draft');
    s.doc.visibilityState = 'hidden';
    s.doc.dispatch('visibilitychange');
    assert.equal(s.ui.fields.messageInput, '');

    s.win.listeners.get('beforeunload')();
    assert.equal(s.state.sessionKey, null);
    assert.equal(s.state.roomUsers.size, 0);
    assert.equal(s.ui.fields.roomPasswordInput, '');
    assert.equal(s.state.keyPair, keyPair, 'the key pair stays');
  });
});

describe('diagnostics', () => {
  test('state reports carry IDs and flags, never key material', async () => {
    const s = await makeSession({ isDesktopHost: true }).start();
    await s.enterRoom({ is_first_user: true, user_keys: { me: 'PUBLIC-OF-ME', bob: 'PUBLIC-OF-BOB' } });
    const reports = JSON.stringify([s.app.diagnostics.getCurrentState(), s.app.debugCurrentState()]);
    assert.deepEqual(s.app.diagnostics.getCurrentState().roomUsers, ['me', 'bob']);
    for (const secret of ['PUBLIC-OF', 'generated-lobby', 'own-private']) assert.ok(!reports.includes(secret), secret);
    assert.deepEqual(s.app.debugCurrentState(), {
      currentRoom: 'lobby',
      hasSessionKey: true,
      hasKeyPair: true,
      keysReady: true,
      isConnected: true,
      isDesktopHost: true,
    });
  });

  test('persistence checks answer false with a log line instead of failing', async () => {
    const s = await makeSession({ isDesktopHost: true }).start();
    const d = s.app.diagnostics;
    assert.equal(await d.testSessionKeyPersistence(), false);
    assert.ok(s.log.has('❌ No session key or room to test'));
    assert.equal(await d.forceStoreSessionKey(), false);
    await d.forceRequestSessionKey();
    assert.ok(s.log.has('❌ Cannot request session key - missing room or keypair'));

    await s.enterRoom({ is_first_user: true });
    assert.equal(await d.testSessionKeyPersistence(), true);
    s.keyStorage.failStore = true;
    assert.equal(await d.testSessionKeyPersistence(), false);
    assert.ok(s.log.has('❌ Session key persistence test error:', 'error'));
    assert.equal(await d.forceStoreSessionKey(), false);
    s.keyStorage.storeKeyPair = async () => {
      throw new Error('private key not extractable');
    };
    assert.equal(await d.testKeyPersistence(), false);

    s.socket.sent.length = 0;
    await d.forceRequestSessionKey();
    assert.deepEqual(
      s.socket.sentEvents('request_session_key').map((e) => e.payload),
      [{ room_id: 'lobby', public_key: 'OWN-PUBLIC-KEY' }],
    );
    await s.clock.advance(12000);
    assert.equal(s.socket.sentEvents('request_session_key').length, 1, 'no retries');
  });
});
