// Reloading in the desktop host: F5 and Ctrl+R, pressed on the host's display,
// start the interface afresh with the same key pair and stored room keys;
// no other key navigates.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PeerClient, startTestRelay, skipReason } from './harness.mjs';
import { HostChatUser } from '../support/host-chat.mjs';

const skip = skipReason || (!process.env.HOST_BIN && 'the host is not built');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test(
  'F5 and Ctrl+R reload the page back to "Ready to join a room" with the same identity',
  { skip, timeout: 180000 },
  async () => {
    const relay = await startTestRelay();
    let holder;
    let alice;
    after(async () => {
      try {
        holder?.close();
        await alice?.stop();
      } finally {
        await relay.stop();
      }
    });

    holder = await PeerClient.connect();
    const roomId = `reload-${Date.now()}`;
    await holder.createRoom(roomId);
    alice = await HostChatUser.start('alice');
    const page = alice.host;

    // Enters the room as the user does; resolves with the public key the
    // other member saw for this entry.
    const enter = async () => {
      const seen = holder.next('user_joined');
      assert.equal(await alice.join(roomId), roomId);
      await alice.waitCanSend();
      return (await seen).public_key;
    };
    const reloadedWith = async (chord) => {
      await page.evaluate(() => {
        window.__beforeReload = true;
        document.getElementById('messageInput').value = 'typed before the reload';
      });
      await alice.host.pressKey(chord);
      await alice.poll(() => window.__beforeReload === undefined && document.readyState === 'complete', null, 20000);
      await alice.waitStatus('Ready to join a room');
      return page.evaluate(() => ({
        welcome: getComputedStyle(document.getElementById('welcomeScreen')).display !== 'none',
        chat: getComputedStyle(document.getElementById('chatScreen')).display !== 'none',
        entries: document.querySelectorAll('#messagesContainer > .message-group').length,
        typed: document.getElementById('messageInput').value,
        navigation: performance.getEntriesByType('navigation')[0].type,
      }));
    };
    const afresh = { welcome: true, chat: false, entries: 0, typed: '', navigation: 'reload' };

    const firstKey = await enter();
    assert.deepEqual(await reloadedWith('F5'), afresh);
    assert.equal(await enter(), firstKey, 'the key pair came back from the key file');
    await alice.waitStatus('Session key available. You can chat.');

    assert.deepEqual(await reloadedWith('ctrl+r'), afresh);
    assert.equal(await enter(), firstKey);

    // Neither other browser shortcuts nor plain keys navigate.
    await page.evaluate(() => {
      window.__beforeReload = true;
    });
    for (const chord of ['shift+F5', 'ctrl+F5', 'ctrl+shift+r', 'alt+Left', 'BackSpace'])
      await alice.host.pressKey(chord);
    await sleep(1000);
    assert.deepEqual(
      await page.evaluate(() => [
        window.__beforeReload,
        getComputedStyle(document.getElementById('chatScreen')).display !== 'none',
      ]),
      [true, true],
    );
  },
);
