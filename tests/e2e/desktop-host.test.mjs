// The chat inside the real desktop host under Xvfb, where the key file and
// the diagnostics exist: a returning member restored from the key file, and
// a host member handed the key by a member in Chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { ChatClient, openContent, startTestRelay, skipReason, eventually } from './harness.mjs';

const harness = join(dirname(fileURLToPath(import.meta.url)), '../support/host.mjs');
const hostSkip =
  skipReason ||
  (!process.env.HOST_BIN && 'the desktop host is not built') ||
  (!existsSync(harness) && 'no host harness');

// Page-side helpers, run inside the host's page.
const page = {
  status: () => document.getElementById('statusText').innerText.trim(),
  join: (roomId) => {
    document.getElementById('roomInput').value = roomId;
    return window.RozidaRuro.joinRoom();
  },
  create: () => {
    document.getElementById('roomInput').value = '';
    return window.RozidaRuro.createRoom();
  },
  send: (text) => {
    document.getElementById('messageInput').value = text;
    return window.RozidaRuro.sendMessage();
  },
  entries: () =>
    [...document.querySelectorAll('#messagesContainer > .message-group')].map((g) => ({
      kind: ['sent', 'received', 'system'].find((k) => g.classList.contains(k)),
      text: g.querySelector('.message-content').textContent,
    })),
  state: () => window.debugKelvarin.getCurrentState(),
  inputEnabled: () => !document.getElementById('messageInput').disabled,
};

describe('inside the desktop host', { skip: hostSkip }, () => {
  let startHost;
  let relay;

  const launch = async (dataHome) => {
    const host = await startHost({ dataHome });
    await host.waitFor(() => document.getElementById('statusText').innerText.trim() === 'Ready to join a room', {
      timeoutMs: 30000,
    });
    await host.waitFor(() => window.debugKelvarin.getCurrentState().isConnected, { timeoutMs: 20000 });
    return host;
  };

  const keyFile = (dataHome) => join(dataHome, 'com.pellomarsin.kelvarin-desktop', 'kelvarin-keys.json');
  const records = (dataHome) => Object.keys(JSON.parse(readFileSync(keyFile(dataHome), 'utf8'))).sort();

  before(async () => {
    ({ startHost } = await import(harness));
    relay = await startTestRelay();
  });

  after(async () => {
    await relay?.stop();
  });

  test('a returning member restarts the host and chats at once with nobody else in the room', async () => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-e2e-home-'));
    let host = await launch(dataHome);
    let roomId;
    try {
      assert.equal(await host.evaluate(() => typeof window.debugKelvarin), 'object');
      await host.evaluate(page.create);
      await host.waitFor(page.inputEnabled, { timeoutMs: 20000 });
      roomId = (await host.evaluate(page.state)).currentRoom;
      assert.match(roomId, /^[0-9A-F]{6}$/);
      await host.evaluate(page.send, 'kept across restarts');
      await host.waitFor(() => document.querySelector('#messagesContainer .message-group.sent'), { timeoutMs: 10000 });
      // A key pair generated in this run can be stored and read back.
      assert.equal(await host.evaluate(() => window.debugKelvarin.testKeyPersistence()), true);
      const state = await host.evaluate(page.state);
      assert.equal(state.hasSessionKey, true);
      assert.equal(state.isRunningInDesktopHost, true);
      await host.closeWindow();
      assert.equal(await host.waitForExit(), 0);
    } finally {
      await host.stop();
    }
    assert.deepEqual(records(dataHome), ['rsa_keypair', `session_key_${roomId}`]);

    host = await launch(dataHome);
    try {
      await host.evaluate(page.join, roomId);
      await host.waitFor(
        () => document.getElementById('statusText').innerText.trim() === 'Session key available. You can chat.',
        { timeoutMs: 20000 },
      );
      await host.waitFor(page.inputEnabled, { timeoutMs: 10000 });
      const entries = await host.evaluate(page.entries);
      // A new connection has a new user ID, so the earlier own message is someone else's now.
      assert.deepEqual(entries, [{ kind: 'received', text: 'kept across restarts' }]);
      // The restored private key cannot be exported, so it cannot be stored again.
      assert.equal(await host.evaluate(() => window.debugKelvarin.testKeyPersistence()), false);
      await host.evaluate(page.send, 'and on we go');
      await host.waitFor(
        () =>
          [...document.querySelectorAll('.message-group.sent .message-content')].some(
            (c) => c.textContent === 'and on we go',
          ),
        { timeoutMs: 10000 },
      );
    } finally {
      await host.stop();
    }
  });

  // The key file stops taking writes (here the host's file-size limit is
  // lowered, so each write fails as on a full disk) while the user makes a
  // room: the host keeps the room key and tries again by itself, and the
  // user is told it is not saved, and why, until it is.
  test('a room key the key file cannot take yet: the user is told until the file has it', async () => {
    const fileSizeLimit = (limit) =>
      promisify(execFile)('prlimit', ['--pid', String(host.pid), `--fsize=${limit}:unlimited`]);
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-e2e-home-'));
    const host = await launch(dataHome);
    try {
      await eventually(() => assert.ok(records(dataHome).includes('rsa_keypair')), 'the identity in the key file');
      await fileSizeLimit(0);
      await host.evaluate(page.create);
      await host.waitFor(page.inputEnabled, { timeoutMs: 20000 });
      const roomId = (await host.evaluate(page.state)).currentRoom;
      const notice = await host.waitFor(() => document.getElementById('keysUnwritableNotice')?.textContent);
      assert.equal(
        notice,
        'Kelvarin cannot write its key file (File too large), so your new keys are not saved yet. ' +
          'It keeps trying while it runs; if Kelvarin closes first, they are lost.',
      );
      assert.deepEqual(records(dataHome), ['rsa_keypair']);

      await fileSizeLimit('unlimited');
      await host.waitFor(() => !document.getElementById('keysUnwritableNotice'), { timeoutMs: 30000 });
      assert.deepEqual(records(dataHome), ['rsa_keypair', `session_key_${roomId}`], 'written with no change since');
      assert.match(host.stderr(), /kelvarin: cannot write \S*kelvarin-keys\.json: .*File too large \(trying again\)/);
      assert.match(host.stderr(), /kelvarin: \S*kelvarin-keys\.json: written again/);
      await host.closeWindow();
      assert.equal(await host.waitForExit(), 0);
    } finally {
      await host.stop();
    }
  });

  test('a host member is handed the key by a member in Chromium and keeps it in the key file', async () => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-e2e-home-'));
    const { content, browser } = await openContent();
    const host = await launch(dataHome);
    try {
      const chromium = await ChatClient.open(browser, content.url, 'chromium');
      assert.equal(await chromium.page.evaluate(() => typeof window.debugKelvarin), 'undefined');
      assert.equal((await chromium.page.evaluate(() => window.RozidaRuro.debugCurrentState())).isDesktopHost, false);
      await chromium.createRoom();
      await chromium.waitInputEnabled();
      const roomId = await chromium.roomId();

      await host.evaluate(page.join, roomId);
      await host.waitFor(page.inputEnabled, { timeoutMs: 20000 }).catch(async (error) => {
        const seen = {
          status: await host.evaluate(page.status),
          state: await host.evaluate(page.state),
          entries: await host.evaluate(page.entries),
          shares: await chromium.sentEvents('share_session_key'),
          chromiumGot: (await chromium.wire()).received.map((r) => r.event),
        };
        throw new Error(`${error.message}\n${JSON.stringify(seen)}`);
      });
      const entries = await host.evaluate(page.entries);
      assert.ok(entries.some((e) => e.kind === 'system' && e.text === '🔑 Session key received - you can now chat!'));
      // Stored and read back: no warning on the status line.
      assert.equal(await host.evaluate(page.status), 'Session key received! You can now chat securely.');
      assert.equal(await host.evaluate(() => window.debugKelvarin.testSessionKeyPersistence()), true);
      await eventually(() => assert.ok(records(dataHome).includes(`session_key_${roomId}`)), 'key file write');

      await host.evaluate(page.send, 'hello from the desktop');
      assert.equal(
        (await chromium.waitEntry((e) => e.text === 'hello from the desktop', 'host message')).kind,
        'received',
      );
      await chromium.send('hello from the browser');
      await host.waitFor(
        () =>
          [...document.querySelectorAll('.message-group.received .message-content')].some(
            (c) => c.textContent === 'hello from the browser',
          ),
        { timeoutMs: 10000 },
      );
    } finally {
      await host.stop();
      await browser.close();
      await content.close();
    }
  });
});
