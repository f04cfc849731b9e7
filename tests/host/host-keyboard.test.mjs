// The chat screen by keyboard alone, with real key presses on the host's
// display: Tab reaches the message list, and the list's own keys scroll it
// (WebKit, unlike Chromium, makes no scrollable box focusable by itself).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from '../support/host.mjs';
import { startRelay } from '../support/relay.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let host;
let relay;

before(async () => {
  // A relay on the page's port keeps its connection up and still: with none,
  // the page's reconnect attempts (and their end) change its controls and
  // add entries at times that depend on the machine's load.
  relay = await startRelay({ port: Number(new URL(process.env.SERVER_URL).port) });
  host = await startHost();
  await host.waitFor(() => window.debugKelvarin?.getCurrentState().isConnected, { timeoutMs: 30000 });
  // The chat screen as a room entry leaves it, with a conversation longer
  // than the window and the input enabled.
  await host.evaluate(() => {
    document.getElementById('welcomeScreen').style.display = 'none';
    document.getElementById('chatScreen').style.display = 'flex';
    document.getElementById('roomInfo').style.display = 'flex';
    document.getElementById('inputSection').style.display = 'block';
    document.getElementById('messageInput').disabled = false;
    document.getElementById('sendButton').disabled = false;
    const list = document.getElementById('messagesContainer');
    for (let i = 1; i <= 80; i++) {
      const group = document.createElement('div');
      group.className = 'message-group received';
      const content = document.createElement('div');
      content.className = 'message-content';
      content.textContent = `entry ${i}`;
      group.append(content);
      list.append(group);
    }
    document.activeElement?.blur();
  });
  // The keys are pressed once the list has been still for 2 s and the
  // follow series have run out (a key pressed during one is undone by its
  // next step).
  const entries = () => host.evaluate(() => document.getElementById('messagesContainer').children.length);
  let count = await entries();
  for (let still = 0, tries = 0; still < 4 && tries < 60; tries++) {
    await sleep(500);
    const now = await entries();
    still = now === count ? still + 1 : 0;
    count = now;
  }
});

after(async () => {
  await host?.stop();
  await relay?.stop();
});

const focused = () =>
  host.evaluate(() => {
    const active = document.activeElement;
    return active.id || active.className || active.tagName;
  });
const listPosition = () =>
  host.evaluate(() => {
    const viewport = document.getElementById('messagesWrapper');
    return { top: Math.round(viewport.scrollTop), end: viewport.scrollHeight - viewport.clientHeight };
  });
// Scrolls are animated; waits until the position stops changing.
async function settledPosition() {
  let last = await listPosition();
  for (let i = 0; i < 40; i++) {
    await sleep(100);
    const now = await listPosition();
    if (now.top === last.top) return now;
    last = now;
  }
  return last;
}

test('Tab goes from the logo to the message list, the message input and the send button', async () => {
  const order = [];
  for (let i = 0; i < 4; i++) {
    await host.pressKey('Tab');
    order.push(await focused());
  }
  assert.deepEqual(order, ['logo', 'messagesWrapper', 'messageInput', 'sendButton']);
});

test('the focused message list scrolls with Page Up, Home and End', async () => {
  // Back from the send button, through the message input.
  await host.pressKey('shift+Tab');
  await host.pressKey('shift+Tab');
  assert.equal(await focused(), 'messagesWrapper');
  // The input's focus scrolls the list to its end for 1200 ms in this
  // window (its opening width is the narrow layout's); keys wait for that.
  await sleep(1500);
  const atEnd = await settledPosition();
  assert.ok(atEnd.end > 1000 && atEnd.top >= atEnd.end - 1, `starts at the end (${JSON.stringify(atEnd)})`);

  await host.pressKey('Page_Up');
  const pagedUp = await settledPosition();
  assert.ok(pagedUp.top < atEnd.top - 200, `Page Up moves up by about a page (${atEnd.top} -> ${pagedUp.top})`);
  await host.pressKey('Home');
  assert.equal((await settledPosition()).top, 0);
  await host.pressKey('End');
  assert.ok((await settledPosition()).top >= atEnd.end - 1, 'End goes back to the end');
});
