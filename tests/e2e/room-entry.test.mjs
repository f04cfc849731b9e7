// Entering rooms in Chromium: password rooms, a newcomer who finds no member
// holding the room's key, and one handed a key it cannot unwrap.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PeerClient, openStage, skipReason, eventually } from './harness.mjs';

describe('entering rooms', { skip: skipReason }, () => {
  let stage;
  before(async () => {
    stage = await openStage();
  });
  after(() => stage?.close());

  test("a wrong password is refused with the relay's text; the right one gets in", async () => {
    const [owner, guest] = await Promise.all([stage.client('owner'), stage.client('guest')]);
    await owner.createRoom('  s3cret pass ');
    await owner.waitChatScreen();
    const roomId = await owner.roomId();
    const [ownerJoin] = await owner.sentEvents('join_room');
    assert.equal(ownerJoin.payload.password, '  s3cret pass ', 'sent as typed');

    await guest.joinRoom(roomId, 's3cret pass');
    await guest.waitReceived('room_joined');
    const [refusal] = await guest.receivedEvents('room_joined');
    assert.equal(typeof refusal.payload.error, 'string');
    assert.notEqual(refusal.payload.error, '');
    await guest.waitStatus(refusal.payload.error);
    assert.equal(await guest.page.locator('#statusText .error-message').count(), 1, 'shown as an error');
    assert.equal(await guest.page.locator('#welcomeScreen').isVisible(), true);
    assert.equal(await guest.page.locator('#chatScreen').isVisible(), false);

    await guest.joinRoom(roomId, '  s3cret pass ');
    await guest.waitChatScreen();
    await guest.waitInputEnabled();
    await guest.send('in at last');
    await owner.waitEntry((e) => e.text === 'in at last', 'message from the guest');
    await Promise.all([owner.close(), guest.close()]);
  });

  test('a newcomer with no key holder asks four times, then gives up at 12 s, input still waiting', async () => {
    const founder = await stage.client('founder');
    await founder.createRoom();
    await founder.waitChatScreen();
    const roomId = await founder.roomId();
    await founder.close(); // the room stays, nobody in it holds the key

    const newcomer = await stage.client('newcomer');
    await newcomer.joinRoom(roomId);
    await newcomer.waitChatScreen();
    await newcomer.waitStatus('Requesting session key from other users...', 5000);
    const joinedAt = (await newcomer.receivedEvents('room_joined'))[0].at;
    await newcomer.waitStatus('Failed to obtain session key. Try leaving and rejoining the room.', 16000);
    const failedAt = Date.now();

    const requests = await newcomer.sentEvents('request_session_key');
    assert.equal(requests.length, 4);
    assert.ok(requests.every((r) => r.payload.room_id === roomId && r.payload.public_key.length === 392));
    const offsets = requests.map((r) => r.at - joinedAt);
    for (const [i, expected] of [0, 3000, 6000, 9000].entries()) {
      assert.ok(Math.abs(offsets[i] - expected) < 700, `request ${i} at ${offsets[i]} ms`);
    }
    assert.ok(failedAt - joinedAt >= 11500, `failure text after ${failedAt - joinedAt} ms`);
    assert.deepEqual(await newcomer.inputState(), {
      disabled: true,
      placeholder: 'Waiting for encryption key...',
      value: '',
      buttonDisabled: true,
    });
    // The status line is hidden on the chat screen: the list says it.
    const last = (await newcomer.entries()).at(-1);
    assert.deepEqual(
      [last.kind, last.text],
      ['system', 'Failed to obtain session key. Try leaving and rejoining the room.'],
    );
    assert.equal(
      await newcomer.page
        .locator('#messagesContainer > .message-group.system.error')
        .last()
        .evaluate((e) => getComputedStyle(e.querySelector('.message-content')).color),
      'rgb(255, 68, 68)',
    );
    await eventually(async () => {
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal((await newcomer.sentEvents('request_session_key')).length, 4, 'no request after giving up');
    }, 'quiet after the failure');
    await newcomer.close();
  });

  test('a key share that cannot be unwrapped shows the failure in the list; a readable one on the next request lets the newcomer chat', async () => {
    const { subtle } = globalThis.crypto;
    const wrapFor = async (publicKeyText, key) => {
      const theirs = await subtle.importKey(
        'spki',
        Buffer.from(publicKeyText, 'base64'),
        { name: 'RSA-OAEP', hash: 'SHA-256' },
        false,
        ['encrypt'],
      );
      return Buffer.from(
        await subtle.encrypt({ name: 'RSA-OAEP' }, theirs, await subtle.exportKey('raw', key)),
      ).toString('base64');
    };
    const holder = await PeerClient.connect();
    const roomId = `unreadable-${Date.now()}`;
    await holder.createRoom(roomId);
    const roomKey = holder.roomKey;
    holder.roomKey = null; // hands over by hand below
    // The first share is wrapped for the holder's own key: the newcomer cannot open it.
    holder.socket.once('user_joined', async (data) => {
      const encrypted_key = await wrapFor(holder.publicKey, roomKey);
      holder.socket.emit('share_session_key', { room_id: roomId, target_user_id: data.user_id, encrypted_key });
    });
    // Requests are answered from the first retry on, well after the bad share.
    let requests = 0;
    holder.socket.on('request_session_key', async (data) => {
      if (++requests === 1) return;
      const encrypted_key = await wrapFor(data.public_key, roomKey);
      holder.socket.emit('share_session_key', {
        room_id: roomId,
        target_user_id: data.requester_user_id,
        encrypted_key,
      });
    });
    const newcomer = await stage.client('newcomer');
    try {
      await newcomer.joinRoom(roomId);
      await newcomer.waitChatScreen();
      const failure = await newcomer.waitEntry(
        (e) => e.text === 'Failed to decrypt session key - please try rejoining',
        'the unwrap failure',
      );
      assert.equal(failure.kind, 'system');
      assert.equal((await newcomer.inputState()).placeholder, 'Waiting for encryption key...');
      await newcomer.waitInputEnabled();
      const system = (await newcomer.entries()).filter((e) => e.kind === 'system').map((e) => e.text);
      assert.deepEqual(system.slice(-2), [
        'Failed to decrypt session key - please try rejoining',
        '🔑 Session key received - you can now chat!',
      ]);
      holder.roomKey = roomKey;
      await holder.say('readable now');
      await newcomer.waitEntry((e) => e.text === 'readable now', 'a message under the room key');
    } finally {
      holder.close();
      await newcomer.close();
    }
  });
});
