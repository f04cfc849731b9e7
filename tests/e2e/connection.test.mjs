// The connection in Chromium: falling back to long-polling when WebSocket
// upgrades are refused, riding out a relay restart inside a room (with its
// store, and without it), a send while the relay is away, a message the
// relay died before reading, the welcome screen after a loss, and a relay
// that stays away.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  ChatClient,
  PeerClient,
  openContent,
  startTestRelay,
  startUpgradeRefusingProxy,
  newDataDir,
  serverPort,
  skipReason,
  eventually,
  sleep,
} from './harness.mjs';
import { startRelay } from '../support/relay.mjs';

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
      const [a, b] = await Promise.all([
        ChatClient.open(browser, content.url, 'a'),
        ChatClient.open(browser, content.url, 'b'),
      ]);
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

  test('relay stopped and restarted with two members in a room: back, re-joined, each message once, own ones own', async () => {
    const dataDir = newDataDir();
    let relay = await startTestRelay({ dataDir });
    const [a, b] = await Promise.all([
      ChatClient.open(browser, content.url, 'a'),
      ChatClient.open(browser, content.url, 'b'),
    ]);
    let peer;
    try {
      await a.createRoom();
      await a.waitChatScreen();
      const roomId = await a.roomId();
      await b.joinRoom(roomId);
      await b.waitInputEnabled();
      await a.send('hello from alice');
      await b.waitEntry((e) => e.text === 'hello from alice', 'first message');
      await b.send('hello from bob');
      await a.waitEntry((e) => e.text === 'hello from bob', 'reply');
      const joinsBefore = (await a.sentEvents('join_room')).length;

      const stopped = await relay.stop();
      assert.equal(stopped.code, 0, 'graceful stop');
      for (const client of [a, b]) {
        await client.page.waitForFunction(
          () => document.getElementById('encryptionBadge').textContent === 'Disconnected',
        );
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
      // A third member speaks as soon as the relay is back: in the history of
      // the re-join, or live if a page is back first; shown once either way.
      peer = await PeerClient.connect();
      await peer.joinRoom(roomId, { roomKey: null });
      const stored = peer.next('new_message');
      // Sealed under a key the room does not use.
      peer.socket.emit('send_message', { encrypted_content: 'A'.repeat(32), iv: 'A'.repeat(16) });
      await stored;
      for (const client of [a, b]) {
        await client.page.waitForFunction(
          () => document.getElementById('encryptionBadge').textContent === 'E2E Encrypted',
          null,
          { timeout: 30000 },
        );
        await client.waitInputEnabled();
      }
      // Each re-joined its room with an empty password.
      const rejoins = (await a.sentEvents('join_room')).slice(joinsBefore);
      assert.ok(rejoins.length >= 1);
      assert.deepEqual(
        { ...rejoins.at(-1).payload, public_key: undefined },
        { room_id: roomId, public_key: undefined, password: '' },
      );

      const conversation = async (client) => {
        const entries = await client.entries();
        return entries.filter((e) => e.kind !== 'system').map((e) => [e.kind, e.text]);
      };
      const expected = {
        a: [
          ['sent', 'hello from alice'],
          ['received', 'hello from bob'],
          ['received', '[Failed to decrypt message]'],
        ],
        b: [
          ['received', 'hello from alice'],
          ['sent', 'hello from bob'],
          ['received', '[Failed to decrypt message]'],
        ],
      };
      for (const client of [a, b]) {
        await eventually(
          async () => assert.deepEqual(await conversation(client), expected[client.name]),
          `${client.name}: the re-join's history`,
        );
        assert.equal(await client.text('messageCounter'), 'Messages: 3/256');
        const ids = (await client.entries()).filter((e) => e.kind !== 'system').map((e) => e.id);
        assert.equal(new Set(ids).size, 3, 'one entry per message id');
        // The loss was seen in the list, not only on the hidden status line.
        const failures = (await client.entries()).filter(
          (e) => e.kind === 'system' && e.text === 'Connection lost. Attempting to reconnect...',
        );
        assert.equal(failures.length, 1);
      }

      // One message per second: the restart may have taken less than that.
      await sleep(1000);
      await a.send('after the restart');
      await b.waitEntry((e) => e.text === 'after the restart', 'message after the restart');
      assert.equal((await a.waitEntry((e) => e.text === 'after the restart', 'own echo')).kind, 'sent');
      await b.send('still here');
      await a.waitEntry((e) => e.text === 'still here', 'reply after the restart');
      assert.equal(await a.text('messageCounter'), 'Messages: 5/256');
    } finally {
      peer?.close();
      await Promise.all([a.close(), b.close()]);
      await relay.stop();
    }
  });

  // Two members chatting in one room on the relay given; the other member
  // has the key and both have exchanged a message.
  async function twoInRoom() {
    const [a, b] = await Promise.all([
      ChatClient.open(browser, content.url, 'a'),
      ChatClient.open(browser, content.url, 'b'),
    ]);
    await a.createRoom();
    await a.waitChatScreen();
    const roomId = await a.roomId();
    await b.joinRoom(roomId);
    await b.waitInputEnabled();
    await a.send('before');
    await b.waitEntry((e) => e.text === 'before', 'first message');
    return { a, b, roomId };
  }

  const backInRoom = async (client) => {
    await client.page.waitForFunction(
      () => document.getElementById('encryptionBadge').textContent === 'E2E Encrypted',
      null,
      { timeout: 30000 },
    );
    await client.waitInputEnabled();
  };

  test('a send while the relay is away is refused at once, keeps its text, and never arrives later', async () => {
    const dataDir = newDataDir();
    let relay = await startTestRelay({ dataDir });
    const { a, b } = await twoInRoom();
    try {
      await relay.stop();
      await a.page.waitForFunction(() => document.getElementById('encryptionBadge').textContent === 'Disconnected');
      await sleep(1000); // past the rate check of the message before
      // The input is disabled; the page's own operation still sends.
      await a.page.evaluate(() => {
        document.getElementById('messageInput').value = 'while away';
        window.RozidaRuro.sendMessage();
      });
      await a.waitEntry((e) => e.kind === 'system' && e.text === 'Error: Failed to send message', 'the refusal');
      assert.equal((await a.inputState()).value, 'while away');

      relay = await startTestRelay({ dataDir });
      await backInRoom(a);
      await backInRoom(b);
      await sleep(1000);
      await a.send('after');
      await b.waitEntry((e) => e.text === 'after', 'the message after the relay came back');
      const texts = (client) => client.entries().then((list) => list.map((e) => e.text));
      assert.ok(!(await texts(b)).includes('while away'), 'the refused message was not sent later');
      assert.ok(!(await texts(a)).includes('Connection error occurred'), 'the relay refused nothing');
      assert.equal((await a.sentEvents('send_message')).length, 2, 'before, after');
    } finally {
      await Promise.all([a.close(), b.close()]);
      await relay.stop();
    }
  });

  test('a message the dying relay never read goes again once the room is re-joined, and arrives once', async () => {
    const dataDir = newDataDir();
    let relay = await startTestRelay({ dataDir });
    const { a, b } = await twoInRoom();
    try {
      await sleep(1000);
      // The relay stops reading, takes the message into its socket's buffer
      // and dies with it unread.
      process.kill(relay.process.pid, 'SIGSTOP');
      await a.send('in flight');
      await eventually(async () => assert.equal((await a.inputState()).value, ''), 'the send left the page');
      await relay.stop('SIGKILL');
      relay = await startTestRelay({ dataDir });
      assert.equal(
        (await b.waitEntry((e) => e.text === 'in flight', 'the message after the restart')).kind,
        'received',
      );
      assert.equal((await a.waitEntry((e) => e.text === 'in flight', 'its echo')).kind, 'sent');
      await sleep(1000);
      await b.send('got it');
      await a.waitEntry((e) => e.text === 'got it', 'the reply');
      for (const client of [a, b]) {
        const texts = (await client.entries()).map((e) => e.text);
        assert.equal(texts.filter((t) => t === 'in flight').length, 1, `${client.name}: shown once`);
      }
      assert.equal(await b.text('messageCounter'), 'Messages: 3/256');
    } finally {
      await Promise.all([a.close(), b.close()]);
      await relay.stop();
    }
  });

  test('a relay restarted without its rooms: the members come back on the one key and read each other', async () => {
    let relay = await startRelay({ port: serverPort(), store: 'memory' });
    const { a, b } = await twoInRoom();
    try {
      await relay.stop();
      relay = await startRelay({ port: serverPort(), store: 'memory' });
      await backInRoom(a);
      await backInRoom(b);
      // The relay knows the room again once both have re-joined it.
      await eventually(async () => assert.equal(await a.text('userCounter'), 'Users: 2'), 'both back in the room');
      await sleep(1000);
      await a.send('from a after');
      assert.equal(
        (await b.waitEntry((e) => e.text.includes('after'), 'a message after the restart')).text,
        'from a after',
      );
      await b.send('from b after');
      assert.equal((await a.waitEntry((e) => e.text.includes('b after'), 'the reply')).text, 'from b after');
    } finally {
      await Promise.all([a.close(), b.close()]);
      await relay.stop();
    }
  });

  test('back after a loss on the welcome screen: the status line says ready again, and a room can be made', async () => {
    let relay = await startTestRelay({ port: serverPort() });
    const member = await ChatClient.open(browser, content.url, 'member');
    try {
      await relay.stop();
      await member.page.waitForFunction(
        () => document.getElementById('encryptionBadge').textContent === 'Disconnected',
      );
      relay = await startTestRelay({ port: serverPort() });
      await member.waitConnected();
      await member.waitStatus('Ready to join a room', 5000);
      await member.createRoom();
      await member.waitInputEnabled();
    } finally {
      await member.close();
      await relay.stop();
    }
  });

  test('a relay that stays away: ten refused attempts, and the chat screen lists the loss and the final error once each', async () => {
    const relay = await startTestRelay({ port: serverPort() });
    const member = await ChatClient.open(browser, content.url, 'member');
    try {
      await member.createRoom();
      await member.waitInputEnabled();
      await relay.stop();
      // The connection's series: ten attempts 1 to 5 s apart, each refused.
      await eventually(() => assert.ok(member.logged('Connection error:').length >= 10), 'ten refused attempts', 90000);
      const system = (await member.entries()).filter((e) => e.kind === 'system');
      assert.deepEqual(
        system.map((e) => e.text),
        ['Connection lost. Attempting to reconnect...', 'Connection error. Please check your internet connection.'],
      );
      assert.equal(await member.page.locator('#messagesContainer > .message-group.system.error').count(), 2);
      assert.equal(await member.text('encryptionBadge'), 'Disconnected');
      assert.deepEqual(await member.inputState(), {
        disabled: true,
        placeholder: 'Disconnected...',
        value: '',
        buttonDisabled: true,
      });
    } finally {
      await member.close();
    }
  });
});
