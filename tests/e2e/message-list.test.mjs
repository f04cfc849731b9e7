// What the message list shows, in Chromium: hostile and unusual texts arrive
// literally, and a long conversation trims its 50 oldest entries at once.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PeerClient, openStage, skipReason, sleep } from './harness.mjs';

describe('message list', { skip: skipReason }, () => {
  let stage;
  before(async () => {
    stage = await openStage();
  });
  after(() => stage?.close());

  test('markup, long words, 4000 code units, emoji and right-to-left text show literally', async () => {
    const [sender, reader] = await Promise.all([stage.client('sender'), stage.client('reader')]);
    const dialogs = [];
    for (const c of [sender, reader]) c.page.on('dialog', (d) => dialogs.push(d.message()) && d.dismiss());
    await sender.createRoom();
    await sender.waitChatScreen();
    await reader.joinRoom(await sender.roomId());
    await reader.waitInputEnabled();

    const texts = [
      '<img src=x onerror=alert(1)>',
      '<b>bold?</b> &amp; <script>alert(2)</script>',
      'Supercalifragilistic'.repeat(40),
      `${'x'.repeat(3998)}😀`,
      '👋🏽 héllo 🇳🇴 — ok',
      'שלום עולם مرحبا بالعالم',
    ];
    for (const text of texts) {
      await sender.send(text);
      await reader.waitEntry((e) => e.text === text, `text ${text.slice(0, 20)}`);
      await sleep(1000); // one message per second
    }
    const shown = (await reader.entries()).filter((e) => e.kind === 'received');
    assert.deepEqual(
      shown.map((e) => e.text),
      texts,
    );
    assert.ok(
      shown.every((e) => e.childElements === 0),
      'no markup became elements',
    );
    assert.equal(
      await reader.page.locator('#messagesContainer img, #messagesContainer script, #messagesContainer b').count(),
      0,
    );
    assert.equal(shown[3].text.length, 4000);
    assert.deepEqual(dialogs, []);
    // Long words wrap inside the list instead of widening it.
    const overflow = await reader.page.evaluate(() => {
      const wrapper = document.getElementById('messagesWrapper');
      return wrapper.scrollWidth - wrapper.clientWidth;
    });
    assert.ok(overflow <= 1, `list overflows sideways by ${overflow} px`);
    await Promise.all([sender.close(), reader.close()]);
  });

  test('past 562 entries the 50 oldest go at once', async () => {
    // Several senders, so the relay's per-connection event limit is never hit.
    const peers = await Promise.all([1, 2, 3, 4].map(() => PeerClient.connect()));
    const [peer] = peers;
    const roomId = `trim-${Date.now().toString(36)}`;
    await peer.createRoom(roomId);
    for (const other of peers.slice(1)) await other.joinRoom(roomId, peer);
    const say = (i, text) => peers[i % peers.length].say(text);
    for (let i = 1; i <= 256; i++) await say(i, `history ${i}`);

    const reader = await stage.client('reader');
    await reader.joinRoom(roomId);
    await reader.waitEntry((e) => e.text === '🔑 Session key received - you can now chat!', 'key from the peer');
    const history = (await reader.receivedEvents('room_joined'))[0].payload.messages;
    assert.equal(history.length, 256);
    let entries = await reader.entries();
    assert.equal(entries.length, 257, '256 history entries and one system entry');
    assert.equal(entries[0].id, String(history[0].id));

    for (let i = 1; i <= 305; i++) await say(i, `live ${i}`);
    await reader.waitEntry((e) => e.text === 'live 305', 'live 305');
    entries = await reader.entries();
    assert.equal(entries.length, 562, 'at 562 nothing is trimmed');

    await say(306, 'live 306');
    await reader.waitEntry((e) => e.text === 'live 306', 'live 306');
    entries = await reader.entries();
    assert.equal(entries.length, 513);
    assert.equal(entries[0].id, String(history[50].id), 'the 50 oldest removed');
    assert.equal(entries.at(-1).text, 'live 306');
    for (const p of peers) p.close();
    await reader.close();
  });
});
