// A long conversation read in the desktop host: the list drops its 50 oldest
// entries past 562, and a reader who has scrolled up keeps their place. The
// host's engine has no scroll anchoring of its own (Chromium's would hide a
// fault here), so only the real host shows it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { PeerClient, startTestRelay, skipReason } from './harness.mjs';
import { HostChatUser } from '../support/host-chat.mjs';

const skip = skipReason || (!process.env.HOST_BIN && 'the host is not built');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The entry at the top edge of the list viewport, and where its top is
// relative to that edge.
function topEntry() {
  const viewport = document.getElementById('messagesWrapper');
  const edge = viewport.getBoundingClientRect().top;
  const groups = [...document.querySelectorAll('#messagesContainer > .message-group')];
  const entry = groups.find((g) => g.getBoundingClientRect().bottom > edge);
  return {
    text: entry.querySelector('.message-content').textContent,
    offset: Math.round(entry.getBoundingClientRect().top - edge),
    fromEnd: Math.round(viewport.scrollHeight - viewport.scrollTop - viewport.clientHeight),
    count: groups.length,
    first: groups[0].querySelector('.message-content').textContent,
    last: groups.at(-1).querySelector('.message-content').textContent,
  };
}

test(
  'a reader scrolled up keeps the same entries in view while the oldest are trimmed',
  { skip, timeout: 240000 },
  async () => {
    const relay = await startTestRelay();
    const peers = [];
    let reader;
    after(async () => {
      try {
        for (const peer of peers) peer.close();
        await reader?.stop();
      } finally {
        await relay.stop();
      }
    });

    // Several senders, so no connection nears the relay's per-connection limit.
    peers.push(...(await Promise.all([1, 2, 3, 4, 5, 6].map(() => PeerClient.connect()))));
    const [holder] = peers;
    const roomId = `long-${Date.now().toString(36)}`;
    await holder.createRoom(roomId);
    for (const peer of peers.slice(1)) await peer.joinRoom(roomId, holder);

    reader = await HostChatUser.start('reader');
    assert.equal(await reader.join(roomId), roomId);
    await reader.waitCanSend();
    let said = 0;
    const sayUpTo = async (count) => {
      const shown = await reader.watchFor(`line ${count}`);
      const sends = [];
      while (said < count - 1) {
        said += 1;
        // Some entries span several lines, so entries differ in height.
        sends.push(peers[said % peers.length].say(`line ${said}${' and more'.repeat((said % 5) * 12)}`));
        if (sends.length === peers.length) await Promise.all(sends.splice(0));
      }
      await Promise.all(sends);
      // The last one alone, so it is the last entry.
      said += 1;
      await holder.say(`line ${count}`);
      await shown(60000);
    };

    // Fill the list close to its limit, following at the end.
    await sayUpTo(500);
    await sleep(1500); // every follow series has run out
    let view = await reader.host.evaluate(topEntry);
    assert.equal(view.last, 'line 500');
    assert.ok(view.fromEnd < 100, `the list follows to its end (${view.fromEnd} px from it)`);

    // The reader scrolls well up, to the middle of the list, until a new
    // entry leaves the place alone. (A scroll-up is not always taken as one
    // at the first try here: a first new entry can pull the list back down.
    // That is not what this test is about; it needs the reader scrolled up.)
    let reading;
    for (let attempt = 0; attempt < 5; attempt++) {
      await reader.host.evaluate(() => {
        const viewport = document.getElementById('messagesWrapper');
        viewport.style.scrollBehavior = 'auto';
        viewport.scrollTop = viewport.scrollHeight / 2;
      });
      await sleep(500);
      await sayUpTo(said + 1);
      await sleep(1500);
      reading = await reader.host.evaluate(topEntry);
      if (reading.fromEnd > 1000) break;
    }
    assert.ok(reading.fromEnd > 1000, 'the reader stays scrolled up');

    // Enough new messages to trim the list once.
    await sayUpTo(said + (563 - reading.count) + 10);
    await sleep(1500);
    view = await reader.host.evaluate(topEntry);
    assert.equal(view.count, 513 + 10, 'the list was trimmed once');
    assert.notEqual(view.first, reading.first, 'the oldest entries are gone');
    assert.equal(view.text, reading.text, 'the entry being read is still at the top');
    // Scroll positions are whole pixels, entry heights need not be.
    assert.ok(Math.abs(view.offset - reading.offset) <= 1, `and where it was (${reading.offset} -> ${view.offset} px)`);
    assert.ok(view.fromEnd > 1000, 'new entries did not pull the list down');

    // Back at the end, the list follows new entries through the next trim.
    await reader.host.evaluate(() => {
      const viewport = document.getElementById('messagesWrapper');
      viewport.scrollTop = viewport.scrollHeight;
    });
    await sleep(500);
    await sayUpTo(said + 45);
    await sleep(1500);
    view = await reader.host.evaluate(topEntry);
    assert.equal(view.count, 513 + 5, 'trimmed once more');
    assert.equal(view.last, `line ${said}`);
    assert.ok(view.fromEnd < 100, `the list follows to its end (${view.fromEnd} px from it)`);
  },
);
