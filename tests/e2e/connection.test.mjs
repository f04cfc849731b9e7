// The connection in Chromium: falling back to long-polling when WebSocket
// upgrades are refused, and riding out a relay restart inside a room.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ChatClient, openContent, startTestRelay, startUpgradeRefusingProxy, newDataDir, skipReason, eventually, sleep } from './harness.mjs';

describe('connection', { skip: skipReason }, () => {
  let content;
  let browser;

  before(async () => {
    ({ content, browser } = await openContent());
  });

  after(async () => {
    await browser?.close();
    await content?.close();
  });

  test('a relay behind a front that refuses WebSocket upgrades still gets a working chat over polling', async () => {
    const relay = await startTestRelay({ port: 0 });
    const proxy = await startUpgradeRefusingProxy(relay.port);
    try {
      const [a, b] = await Promise.all([ChatClient.open(browser, content.url, 'a'), ChatClient.open(browser, content.url, 'b')]);
      await a.createRoom();
      await a.waitChatScreen();
      await b.joinRoom(await a.roomId());
      await b.waitInputEnabled();
      await a.send('over polling');
      await b.waitEntry((e) => e.text === 'over polling', 'message from a');
      await b.send('same here');
      await a.waitEntry((e) => e.text === 'same here', 'message from b');
      for (const client of [a, b]) assert.equal((await client.wire()).transport, 'polling');
      assert.ok(proxy.upgradesRefused >= 2, 'each page tried WebSocket first');
      await Promise.all([a.close(), b.close()]);
    } finally {
      await proxy.close();
      await relay.stop();
    }
  });

  test('relay stopped and restarted with two members in a room: disconnected, back, re-joined, chatting', async () => {
    const dataDir = newDataDir();
    let relay = await startTestRelay({ dataDir });
    const [a, b] = await Promise.all([ChatClient.open(browser, content.url, 'a'), ChatClient.open(browser, content.url, 'b')]);
    try {
      await a.createRoom();
      await a.waitChatScreen();
      const roomId = await a.roomId();
      await b.joinRoom(roomId);
      await b.waitInputEnabled();
      await a.send('before the restart');
      await b.waitEntry((e) => e.text === 'before the restart', 'first message');
      const entriesBefore = (await b.entries()).length;
      const joinsBefore = (await a.sentEvents('join_room')).length;

      const stopped = await relay.stop();
      assert.equal(stopped.code, 0, 'graceful stop');
      for (const client of [a, b]) {
        await client.page.waitForFunction(() => document.getElementById('encryptionBadge').textContent === 'Disconnected');
        assert.deepEqual(await client.inputState(), {
          disabled: true,
          placeholder: 'Disconnected...',
          value: '',
          buttonDisabled: true,
        });
        await client.waitStatus('Connection lost. Attempting to reconnect...', 5000).catch(async () => {
          // A failed attempt may already have replaced it.
          assert.equal(await client.statusText(), 'Connection error. Please check your internet connection.');
        });
      }

      relay = await startTestRelay({ dataDir });
      for (const client of [a, b]) {
        await client.page.waitForFunction(() => document.getElementById('encryptionBadge').textContent === 'E2E Encrypted', null, { timeout: 30000 });
        await client.waitInputEnabled();
      }
      // Each re-joined its room with an empty password.
      const rejoins = (await a.sentEvents('join_room')).slice(joinsBefore);
      assert.ok(rejoins.length >= 1);
      assert.deepEqual({ ...rejoins.at(-1).payload, public_key: undefined }, { room_id: roomId, public_key: undefined, password: '' });
      // The room's history is appended again below what was shown.
      await eventually(async () => {
        const entries = await b.entries();
        assert.ok(entries.length > entriesBefore);
        assert.equal(entries.filter((e) => e.text === 'before the restart').length, 2);
      }, 'history appended again');

      // One message per second: the restart may have taken less than that.
      await sleep(1000);
      await a.send('after the restart');
      await b.waitEntry((e) => e.text === 'after the restart', 'message after the restart');
      await b.send('still here');
      await a.waitEntry((e) => e.text === 'still here', 'reply after the restart');
    } finally {
      await Promise.all([a.close(), b.close()]);
      await relay.stop();
    }
  });
});
