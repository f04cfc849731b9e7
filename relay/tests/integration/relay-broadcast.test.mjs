// Broadcasts to a room across the relay's threads: the order every member
// sees.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { before, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { MODES, Peer, decryptText, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';
import { scratchDirs } from './support/scratch.mjs';

let keys;
before(async () => {
  keys = await keyPairs(2);
});

const dataDir = scratchDirs('kelvarin-relay-broadcast-');

test("bursts from several members on several threads reach everyone in one order, each sender's events in theirs", async () => {
  const relay = await startRelay({
    store: 'sqlite',
    dataDir: dataDir(),
    args: ['--threads', '4', '--event-rate', '0'],
  });
  try {
    const room = freshRoom('burst');
    const sessionKey = await makeSessionKey();
    const peers = [];
    for (let i = 0; i < 4; ++i) peers.push(await Peer.connect(relay.url, MODES[0], keys[i % 2]));
    for (const p of peers) await p.join(room);
    await Promise.all(peers.map((p) => p.pending(100)));
    const seen = peers.map((p) => {
      const log = [];
      p.socket.onAny((event, payload) => log.push({ event, payload }));
      return log;
    });
    const perSender = 40;
    const sealed = await Promise.all(
      peers.map((_, s) =>
        Promise.all(Array.from({ length: perSender }, (_, i) => encryptText(sessionKey, `${s}:${i}`))),
      ),
    );
    // Each sender's messages, then a key request that must come after them.
    peers.forEach((p, s) => {
      for (const m of sealed[s]) p.emit('send_message', m);
      p.emit('request_session_key', { room_id: room, public_key: p.publicKey });
    });
    const total = perSender * peers.length;
    for (const [r, p] of peers.entries()) {
      const got = [];
      for (let i = 0; i < total; ++i) got.push(await p.next('new_message'));
      assert.deepEqual(
        got.map((m) => m.id),
        Array.from({ length: total }, (_, i) => i + 1),
        `member ${r}: ids in order`,
      );
      const texts = await Promise.all(got.map((m) => decryptText(sessionKey, m)));
      for (let s = 0; s < peers.length; ++s) {
        const mine = texts.filter((t) => t.startsWith(`${s}:`));
        assert.deepEqual(
          mine,
          Array.from({ length: perSender }, (_, i) => `${s}:${i}`),
          `sender ${s} as member ${r} saw it`,
        );
      }
      // Every other sender's key request came after its last message. It
      // may still be on its way when this member's last message is in:
      // waited for, then its place in the log checked.
      const log = seen[r];
      for (const [s, sender] of peers.entries()) {
        if (s === r) continue;
        await p.next('request_session_key', { where: (e) => e.requester_user_id === sender.userId });
        const request = log.findIndex(
          (e) => e.event === 'request_session_key' && e.payload.requester_user_id === sender.userId,
        );
        const last = log.findLastIndex((e) => e.event === 'new_message' && e.payload.sender_id === sender.userId);
        assert.ok(request > last, `member ${r}: sender ${s}'s key request after its messages`);
      }
    }
    for (const p of peers) p.close();
  } finally {
    assert.equal((await relay.stop()).code, 0);
  }
});

// Members that join a busy room are moved to the thread serving it; none
// may lose or repeat a message on the way, and none may miss a heartbeat.
// Heartbeats come often, but the pong may take long: a test process starved
// of CPU on a small machine must not be dropped for it, while a moved
// session that stops pinging (or stops reading pongs) still fails the wait
// below, which is longer than the interval and the timeout together.
test('members joining a busy room on another thread get each message once, in order, and stay connected', async () => {
  const relay = await startRelay({
    store: 'memory',
    args: ['--threads', '4', '--event-rate', '0', '--ping-interval', '200', '--ping-timeout', '1500'],
  });
  try {
    const room = freshRoom('busy');
    const sessionKey = await makeSessionKey();
    const senders = [];
    for (let i = 0; i < 3; ++i) senders.push(await Peer.connect(relay.url, MODES[0], keys[i % 2]));
    for (const s of senders) await s.join(room);
    const perSender = 60;
    const total = perSender * senders.length;
    const sealed = await Promise.all(
      Array.from({ length: total }, (_, i) => encryptText(sessionKey, `${i % senders.length}:${i}`)),
    );
    // The senders take turns, a few messages at a time, while joiners
    // arrive on whichever thread accepts them.
    const sending = (async () => {
      for (let i = 0; i < total; ++i) {
        senders[i % senders.length].emit('send_message', sealed[i]);
        if (i % 6 === 5) await new Promise((r) => setTimeout(r, 5));
      }
    })();
    const joiners = [];
    for (let j = 0; j < 8; ++j) {
      const peer = await Peer.connect(relay.url, MODES[j % 4 === 3 ? 2 : 0], keys[j % 2]);
      const joined = await peer.join(room);
      joiners.push({ peer, history: joined.messages.map((m) => m.id) });
    }
    await sending;
    for (const [j, { peer, history }] of joiners.entries()) {
      const from = history.length ? history.at(-1) + 1 : 1;
      const live = [];
      for (let id = from; id <= total; ++id) live.push((await peer.next('new_message')).id);
      assert.deepEqual(
        [...history, ...live],
        Array.from({ length: total }, (_, i) => i + 1),
        `joiner ${j}: every message once, in order`,
      );
      assert.ok(!peer.received.some((e) => e.event === 'new_message'), `joiner ${j}: no message more`);
    }
    const moved = /^kelvarin_relay_engine_sessions_moved_total (\d+)$/m.exec(
      await (await fetch(`${relay.url}/metrics`)).text(),
    );
    assert.ok(Number(moved?.[1]) > 0, 'some joiners moved to the room thread');
    // Several heartbeats later everyone is still there and still hears the room.
    await new Promise((r) => setTimeout(r, 2500));
    const everyone = [...senders, ...joiners.map((j) => j.peer)];
    for (const [i, p] of everyone.entries())
      assert.ok(p.socket.connected, `peer ${i} still connected after the heartbeat (${p.disconnectReason})`);
    senders[0].emit('send_message', await encryptText(sessionKey, 'last'));
    for (const p of everyone) await p.next('new_message', { where: (m) => m.id === total + 1 });
    for (const p of everyone) p.close();
  } finally {
    assert.equal((await relay.stop()).code, 0);
  }
});

// A client frame masked as a browser sends it.
function clientFrame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const header =
    payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([header, mask, masked]);
}

// A WebSocket client on a bare TCP socket, so a frame can be cut where a
// test wants; connected to "/" once open() resolves.
async function bareClient(relay) {
  const url = new URL(relay.url);
  const socket = net.connect(Number(url.port), url.hostname);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  socket.write(
    'GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n' +
      `Host: ${url.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let text = '';
  socket.on('data', (chunk) => (text += chunk.toString('latin1')));
  const waitFor = async (what) => {
    for (let i = 0; i < 300 && !text.includes(what); ++i) await new Promise((r) => setTimeout(r, 10));
    assert.ok(text.includes(what), `the relay answered with ${what}`);
  };
  await waitFor('"sid"');
  socket.write(clientFrame('40'));
  await waitFor('user_connected');
  return { socket, waitFor };
}

test('a frame the client cut in two arrives whole when its connection moves to the room thread in between', async () => {
  const relay = await startRelay({ store: 'memory', args: ['--threads', '4', '--event-rate', '0'] });
  const movedSoFar = async () =>
    Number(
      /^kelvarin_relay_engine_sessions_moved_total (\d+)$/m.exec(await (await fetch(`${relay.url}/metrics`)).text())[1],
    );
  try {
    const sessionKey = await makeSessionKey();
    let moves = 0;
    // Clients land on the threads in turn, so most of these tries join a
    // room served by another thread than the joiner's.
    for (let attempt = 0; attempt < 6; ++attempt) {
      const room = freshRoom('cut');
      const member = await Peer.connect(relay.url, MODES[0], keys[0]);
      await member.join(room);
      const before = await movedSoFar();
      const client = await bareClient(relay);
      const join = clientFrame(
        `42${JSON.stringify(['join_room', { room_id: room, public_key: keys[1].publicKeyText, password: '' }])}`,
      );
      const message = clientFrame(`42${JSON.stringify(['send_message', await encryptText(sessionKey, 'whole')])}`);
      // The join and the first half of the message in one write: the half
      // waits in the relay's frame parser while the join moves the client.
      const cut = Math.floor(message.length / 2);
      client.socket.write(Buffer.concat([join, message.subarray(0, cut)]));
      await client.waitFor('room_joined');
      await new Promise((r) => setTimeout(r, 100));
      client.socket.write(message.subarray(cut));
      const got = await member.next('new_message', { where: (m) => m.sender_id !== member.userId });
      assert.equal(await decryptText(sessionKey, got), 'whole', `try ${attempt}: the message arrived whole`);
      moves += (await movedSoFar()) - before;
      client.socket.destroy();
      member.close();
    }
    assert.ok(moves > 0, 'some tries moved the joiner');
  } finally {
    assert.equal((await relay.stop()).code, 0);
  }
});
