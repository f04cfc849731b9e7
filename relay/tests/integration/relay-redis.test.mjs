// Relay nodes joined through one real redis-server: every client, whichever
// node it reached, sees what one relay would show it, and the cluster
// survives the loss of a node and of Redis itself. Real relay processes,
// each with its own port and data directory; the official socket.io-client
// as the members.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { MODES, Peer, encryptText, freshRoom, keyPairs, makeSessionKey, wrapSessionKey } from './support/peer.mjs';
import { eventually, health, metric, startNode, startRedis, untilHealth } from './support/redis.mjs';

const [websocket, polling] = MODES;
const LEASE_MS = 10000;
let keys;
let sessionKey;

const fakeMessage = (n) => ({
  encrypted_content: Buffer.from(`message ${n} `.repeat(4)).toString('base64'),
  iv: 'AAAAAAAAAAAAAAAA',
});
const messagesOf = (peer) => peer.received.filter((r) => r.event === 'new_message').map((r) => r.payload);

before(async () => {
  keys = await keyPairs(4);
  sessionKey = await makeSessionKey();
});

describe('three nodes on one Redis', () => {
  let redis;
  const nodes = [];
  const peers = [];
  const connect = async (node, n, mode = websocket) => {
    const p = await Peer.connect(node.url, mode, keys[n % keys.length]);
    peers.push(p);
    return p;
  };
  // `count` pairs of peers, the two of each on neighbouring nodes.
  const pairsOverTwoNodes = (count) =>
    Promise.all(
      Array.from({ length: count }, async (_, i) => [
        await connect(nodes[i % 3], 0),
        await connect(nodes[(i + 1) % 3], 1),
      ]),
    );

  before(async () => {
    redis = await startRedis();
    for (const name of ['node 1', 'node 2', 'node 3']) nodes.push(await startNode(redis, { name }));
  });

  after(async () => {
    for (const p of peers) p.close();
    for (const n of nodes) {
      const { code, signal } = await n.stop();
      if (signal !== 'SIGKILL') assert.equal(code, 0, `${n.name} stops cleanly`);
    }
    await redis.kill();
    rmSync(redis.dir, { recursive: true, force: true });
  });

  for (const mode of [websocket, polling]) {
    test(`a message reaches every member on every node once, with one id (${mode.name})`, async () => {
      const room = freshRoom('fanout');
      const [a, b, c] = [
        await connect(nodes[0], 0, mode),
        await connect(nodes[1], 1, mode),
        await connect(nodes[2], 2, mode),
      ];
      for (const p of [a, b, c]) assert.equal((await p.join(room)).error, undefined);
      for (let i = 0; i < 3; i++) a.emit('send_message', fakeMessage(i));
      const got = [];
      for (const p of [a, b, c]) {
        const three = [];
        for (let i = 0; i < 3; i++) three.push(await p.next('new_message'));
        got.push(three);
      }
      for (const three of got) {
        assert.deepEqual(
          three.map((m) => m.id),
          got[0].map((m) => m.id),
          'the same ids everywhere',
        );
        assert.deepEqual(
          three.map((m) => m.encrypted_content),
          [0, 1, 2].map((i) => fakeMessage(i).encrypted_content),
        );
        assert.ok(three.every((m) => m.sender_id === a.userId && m.display_name && Number.isInteger(m.timestamp)));
      }
      assert.deepEqual(
        got[0].map((m) => m.message_count),
        [1, 2, 3],
      );
      assert.deepEqual(
        got[0].map((m) => m.id),
        [got[0][0].id, got[0][0].id + 1, got[0][0].id + 2],
      );
      for (const p of [a, b, c])
        assert.deepEqual(
          (await p.pending(300)).filter((e) => e === 'new_message'),
          [],
          'nothing twice',
        );
    });
  }

  test('bursts from senders on every node into two rooms: each member gets each message once, all in one id order, as the history holds them', async () => {
    // Sent all at once, so that a node's appends to both rooms go to Redis
    // together and come back as events of several messages.
    const rooms = [freshRoom('burst-a'), freshRoom('burst-b')];
    const perSender = 40;
    const members = [];
    for (const [r, room] of rooms.entries())
      for (let n = 0; n < 3; n++) {
        const p = await connect(nodes[n], n + r, n === 1 ? polling : websocket);
        assert.equal((await p.join(room)).error, undefined);
        members.push({ p, room });
      }
    const sent = new Map(rooms.map((room) => [room, []]));
    for (let i = 0; i < perSender; i++)
      for (const [k, { p, room }] of members.entries()) {
        const m = fakeMessage(`${k}/${i}`);
        p.emit('send_message', m);
        sent.get(room).push({ from: p.userId, content: m.encrypted_content });
      }
    const streams = [];
    for (const { p, room } of members) {
      const got = [];
      for (let i = 0; i < sent.get(room).length; i++) got.push(await p.next('new_message', { timeout: 10000 }));
      streams.push({ room, got });
    }
    for (const room of rooms) {
      const [first, ...others] = streams.filter((s) => s.room === room).map((s) => s.got);
      const ids = first.map((m) => m.id);
      assert.deepEqual(
        ids,
        ids.map((_, i) => ids[0] + i),
        'consecutive ids, none twice',
      );
      assert.deepEqual(
        first.map((m) => m.message_count),
        ids.map((_, i) => i + 1),
      );
      for (const got of others) assert.deepEqual(got, first, 'every member sees the same messages in the same order');
      for (const { p } of members.filter((m) => m.room === room))
        assert.deepEqual(
          first.filter((m) => m.sender_id === p.userId).map((m) => m.encrypted_content),
          sent
            .get(room)
            .filter((s) => s.from === p.userId)
            .map((s) => s.content),
          "each sender's messages in the order sent",
        );
      const newcomer = await connect(nodes[2], 3);
      const state = await newcomer.join(room);
      assert.deepEqual(
        state.messages.map(({ id, encrypted_content, sender_id, timestamp }) => ({
          id,
          encrypted_content,
          sender_id,
          timestamp,
        })),
        first.map(({ id, encrypted_content, sender_id, timestamp }) => ({
          id,
          encrypted_content,
          sender_id,
          timestamp,
        })),
        'the history holds what was delivered',
      );
    }
    for (const { p } of members)
      assert.deepEqual(
        (await p.pending(300)).filter((e) => e === 'new_message'),
        [],
        'nothing twice',
      );
  });

  test('key requests reach the other members; a key share reaches only its target, on another node', async () => {
    const room = freshRoom('keys');
    const a = await connect(nodes[0], 0);
    const b = await connect(nodes[1], 1, polling);
    const c = await connect(nodes[2], 2);
    for (const p of [a, b, c]) await p.join(room);

    c.emit('request_session_key', { room_id: room, public_key: c.publicKey });
    for (const p of [a, b]) {
      const request = await p.next('request_session_key');
      assert.deepEqual(request, { requester_user_id: c.userId, public_key: c.publicKey });
    }

    const wrapped = await wrapSessionKey(sessionKey, c.publicKey);
    b.emit('share_session_key', { room_id: room, target_user_id: c.userId, encrypted_key: wrapped });
    const share = await c.next('session_key_received');
    assert.deepEqual(share, { room_id: room, target_user_id: c.userId, encrypted_key: wrapped });
    for (const p of [a, b, c]) {
      const seen = await p.pending(300);
      assert.ok(!seen.includes('session_key_received'), 'one share, to its target only');
      assert.ok(!seen.includes('request_session_key'), 'the requester never hears its own request');
    }
  });

  test('a newcomer on node 3 gets the history written through nodes 1 and 2, oldest first', async () => {
    const room = freshRoom('history');
    const a = await connect(nodes[0], 0);
    const b = await connect(nodes[1], 1);
    await a.join(room);
    await b.join(room);
    const sent = [];
    for (let i = 0; i < 6; i++) {
      const [from, other] = i % 2 ? [b, a] : [a, b];
      from.emit('send_message', fakeMessage(i));
      sent.push(fakeMessage(i).encrypted_content);
      await from.next('new_message', { where: (m) => m.encrypted_content === sent[i] });
      await other.next('new_message', { where: (m) => m.encrypted_content === sent[i] });
    }
    const newcomer = await connect(nodes[2], 2, polling);
    const state = await newcomer.join(room);
    assert.equal(state.is_first_user, false);
    assert.deepEqual(
      state.messages.map((m) => m.encrypted_content),
      sent,
    );
    const ids = state.messages.map((m) => m.id);
    assert.deepEqual(
      ids,
      ids.map((_, i) => ids[0] + i),
      'ids in order, without gaps',
    );
    assert.equal(state.message_count, 6);
    assert.deepEqual(new Set(state.users.map((u) => u.user_id)), new Set([a.userId, b.userId, newcomer.userId]));
  });

  test('two newcomers creating one room on two nodes at once: exactly one is the first member', async () => {
    const pairs = await pairsOverTwoNodes(6);
    await Promise.all(
      pairs.map(async ([x, y]) => {
        const room = freshRoom('race');
        const answers = await Promise.all([x.join(room), y.join(room)]);
        assert.deepEqual(answers.map((r) => r.is_first_user).sort(), [false, true], room);
        // The other one learns of the first member, in its answer or (when
        // it came in while the first was still being let in) right after.
        const [first, other] = answers[0].is_first_user ? [x, y] : [y, x];
        const view = answers[0].is_first_user ? answers[1] : answers[0];
        if (!(first.userId in view.user_keys))
          await other.next('user_joined', { where: (m) => m.user_id === first.userId });
        // And the first knows of the other the same way.
        const firstView = answers[0].is_first_user ? answers[0] : answers[1];
        if (!(other.userId in firstView.user_keys))
          await first.next('user_joined', { where: (m) => m.user_id === other.userId });
      }),
    );
  });

  test('joining the room one is in again brings no message both live and in its answer', async () => {
    // Messages are sent, then the member asks, while Redis is stalled: they
    // are stored (and published) only after it asked, and with the history
    // read it asked for. Each comes once, in the answer or after it.
    const room = freshRoom('again');
    const a = await connect(nodes[0], 0);
    const b = await connect(nodes[1], 1);
    await a.join(room);
    await b.join(room);
    const log = [];
    b.socket.onAny((event, payload) => log.push({ event, payload }));
    const doubled = [];
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    for (let round = 0; round < 6; round++) {
      log.length = 0;
      const sent = [0, 1, 2].map((i) => fakeMessage(round * 3 + i).encrypted_content);
      process.kill(redis.pid, 'SIGSTOP');
      try {
        for (let i = 0; i < 3; i++) a.emit('send_message', fakeMessage(round * 3 + i));
        await pause(100);
        b.emit('join_room', { room_id: room, public_key: b.publicKey, password: '' });
        await pause(100);
      } finally {
        process.kill(redis.pid, 'SIGCONT');
      }
      const answer = await b.next('room_joined', { timeout: 8000 });
      assert.equal(answer.error, undefined);
      for (const text of sent) await a.next('new_message', { where: (m) => m.encrypted_content === text });
      await b.pending(200);
      const live = log.filter((e) => e.event === 'new_message').map((e) => e.payload);
      for (const m of live) if (answer.messages.some((h) => h.id === m.id)) doubled.push(`round ${round}: ${m.id}`);
      const got = [...answer.messages, ...live].map((m) => m.encrypted_content);
      for (const text of sent) assert.equal(got.filter((t) => t === text).length, 1, `round ${round}: once each`);
      b.received.length = 0;
    }
    assert.deepEqual(doubled, [], 'no message both live and in the answer');
  });

  test('two joins at once on two nodes: each hears of the other once, listed or announced', async () => {
    // Whichever is recorded second lists the first in its answer, and may
    // have had the first's announcement held for it meanwhile.
    const pairs = await pairsOverTwoNodes(12);
    const twice = [];
    await Promise.all(
      pairs.map(async ([x, y], k) => {
        for (let i = 0; i < 10; i++) {
          const room = freshRoom('both');
          const views = await Promise.all([x.join(room), y.join(room)]);
          for (const [me, view, other] of [
            [x, views[0], y],
            [y, views[1], x],
          ]) {
            const listed = view.users.some((u) => u.user_id === other.userId);
            if (!listed) await me.next('user_joined', { where: (m) => m.user_id === other.userId });
            await me.pending(100);
            const announced = me.received.filter(
              (r) => r.event === 'user_joined' && r.payload.user_id === other.userId,
            );
            if (listed && announced.length > 0) twice.push(`${k}/${i} ${room}`);
            me.received.length = 0;
          }
        }
      }),
    );
    assert.deepEqual(twice, [], 'a member listed in room_joined is not announced to it again');
  });

  test('a join on one node right after a join on another lists the first member, 1,000 times of 1,000', async () => {
    // Ten pairs at once, each over two different nodes, a hundred rooms each.
    const pairs = await pairsOverTwoNodes(10);
    const misses = [];
    await Promise.all(
      pairs.map(async ([a, b], k) => {
        for (let i = 0; i < 100; i++) {
          const room = freshRoom('right-after');
          const first = await a.join(room);
          const second = await b.join(room);
          if (
            !first.is_first_user ||
            second.is_first_user ||
            second.user_keys[a.userId] !== a.publicKey ||
            !second.users.some((u) => u.user_id === a.userId)
          )
            misses.push(`${k}/${i}`);
          // Only the join answers matter here.
          a.received.length = 0;
          b.received.length = 0;
        }
      }),
    );
    assert.deepEqual(misses, []);
  });

  test("five wrong passwords through three nodes use up the address's tries on all of them", async () => {
    const room = freshRoom('guess');
    const owner = await connect(nodes[0], 0);
    assert.equal((await owner.join(room, 'the right one')).is_first_user, true);
    const guessers = await Promise.all(nodes.map((n, i) => connect(n, i + 1)));
    for (let i = 0; i < 5; i++) {
      const answer = await guessers[i % 3].join(room, `wrong ${i}`);
      assert.equal(answer.error, 'Wrong password for this room', `try ${i + 1}`);
    }
    for (const g of guessers) {
      const answer = await g.join(room, 'the right one');
      assert.equal(answer.error, 'Too many wrong passwords; try again in a minute');
    }
  });

  test('kill -9 of a node under load: every echoed message is in the history once, and user_left comes within the lease', async () => {
    const victimNode = await startNode(redis, { name: 'node 4' });
    nodes.push(victimNode);
    const room = freshRoom('kill');
    const a = await connect(nodes[0], 0);
    const b = await connect(nodes[1], 1, polling);
    const victim = await connect(victimNode, 2);
    for (const p of [a, b, victim]) await p.join(room);

    const echoed = new Map();
    let sending = true;
    const load = [a, b].map(async (p, k) => {
      for (let i = 0; sending && i < 100; i++) {
        p.emit('send_message', fakeMessage(`${k}-${i}`));
        await new Promise((r) => setTimeout(r, 20));
      }
    });
    const started = Date.now();
    await new Promise((r) => setTimeout(r, 500));
    victimNode.process.kill('SIGKILL');
    const killedAt = Date.now();
    const lefts = await Promise.all(
      [a, b].map((p) =>
        p
          .next('user_left', { where: (m) => m.user_id === victim.userId, timeout: LEASE_MS + 2000 })
          .then(() => Date.now() - killedAt),
      ),
    );
    sending = false;
    await Promise.all(load);
    for (const t of lefts) assert.ok(t <= LEASE_MS, `user_left after ${t} ms`);

    await new Promise((r) => setTimeout(r, 500));
    for (const p of [a, b]) {
      const own = messagesOf(p).filter((m) => m.sender_id === p.userId);
      for (const m of own) echoed.set(m.id, m.encrypted_content);
      const ids = messagesOf(p).map((m) => m.id);
      assert.equal(new Set(ids).size, ids.length, 'no message twice');
    }
    const reader = await connect(nodes[2], 3);
    const { messages } = await reader.join(room);
    const ids = messages.map((m) => m.id);
    assert.deepEqual(
      ids,
      ids.map((_, i) => ids[0] + i),
      'no gaps, no duplicates',
    );
    const stored = new Map(messages.map((m) => [m.id, m.encrypted_content]));
    assert.ok(echoed.size > 10, `load ran (${echoed.size} echoed in ${Date.now() - started} ms)`);
    for (const [id, content] of echoed) assert.equal(stored.get(id), content, `echoed message ${id} is stored`);
    assert.ok(
      (await metric(nodes[0], 'kelvarin_relay_redis_nodes_reaped_total')) +
        (await metric(nodes[1], 'kelvarin_relay_redis_nodes_reaped_total')) +
        (await metric(nodes[2], 'kelvarin_relay_redis_nodes_reaped_total')) >=
        1,
    );
  });
});

describe('Redis killed and started again on the same directory', () => {
  let redis;
  const nodes = [];
  const peers = [];

  before(async () => {
    redis = await startRedis();
    for (const name of ['node A', 'node B']) nodes.push(await startNode(redis, { name }));
  });

  after(async () => {
    for (const p of peers) p.close();
    for (const n of nodes) assert.equal((await n.stop()).code, 0, `${n.name} stops cleanly`);
    await redis.kill();
    rmSync(redis.dir, { recursive: true, force: true });
  });

  // A member on each node, one on WebSocket and one on polling, in `room`.
  async function membersOnBothNodes(room) {
    const a = await Peer.connect(nodes[0].url, websocket, keys[0]);
    const b = await Peer.connect(nodes[1].url, polling, keys[1]);
    peers.push(a, b);
    await a.join(room);
    await b.join(room);
    return [a, b];
  }

  test('what was published while the subscriptions were down is read back from the history, once each, in order', async () => {
    const room = freshRoom('gap');
    const [a, b] = await membersOnBothNodes(room);
    // Every node's subscriber connection dropped; the sends right after are
    // stored but published to nobody (the nodes redial after 100 ms).
    const killed = spawnSync('redis-cli', ['-s', redis.socket, 'CLIENT', 'KILL', 'TYPE', 'pubsub'], {
      encoding: 'utf8',
    });
    assert.equal(killed.status, 0, killed.stderr);
    for (let i = 0; i < 5; i++) b.emit('send_message', fakeMessage(`gap ${i}`));
    for (const p of [a, b]) {
      const got = [];
      for (let i = 0; i < 5; i++) got.push(await p.next('new_message', { timeout: 8000 }));
      assert.deepEqual(
        got.map((m) => m.encrypted_content),
        [0, 1, 2, 3, 4].map((i) => fakeMessage(`gap ${i}`).encrypted_content),
      );
      assert.deepEqual(
        got.map((m) => m.id),
        [1, 2, 3, 4, 5],
      );
      assert.deepEqual(
        (await p.pending(300)).filter((e) => e === 'new_message'),
        [],
        'nothing twice',
      );
    }
    const replayed =
      (await metric(nodes[0], 'kelvarin_relay_redis_replayed_total')) +
      (await metric(nodes[1], 'kelvarin_relay_redis_replayed_total'));
    assert.ok(replayed >= 5, `read back from the history: ${replayed}`);
    a.close();
    b.close();
  });

  test('keeps the history; sends in the outage are refused with the store error, and nothing is lost or doubled after', async () => {
    const room = freshRoom('outage');
    const [a, b] = await membersOnBothNodes(room);
    const payload = await encryptText(sessionKey, 'before');
    a.emit('send_message', payload);
    const before = await b.next('new_message');
    await a.next('new_message');

    await redis.kill('SIGKILL');
    await untilHealth(nodes[0], 503, 'node A is unhealthy without Redis');
    assert.equal(await metric(nodes[0], 'kelvarin_relay_redis_up'), 0);
    a.emit('send_message', fakeMessage('outage'));
    const refusal = await a.next('error');
    assert.equal(refusal.error, 'The message could not be stored and was not sent');

    redis = await startRedis(redis.dir);
    for (const n of nodes) await untilHealth(n, 200, `${n.name} is back`, { timeoutMs: 15000, redis });
    assert.ok((await metric(nodes[0], 'kelvarin_relay_redis_reconnects_total')) >= 2);

    b.emit('send_message', fakeMessage('after'));
    const after = await a.next('new_message', { timeout: 8000 });
    assert.equal(after.id, before.id + 1, 'the refused message took no id');
    assert.equal(after.encrypted_content, fakeMessage('after').encrypted_content);

    const newcomer = await Peer.connect(nodes[0].url, websocket, keys[2]);
    peers.push(newcomer);
    const { messages } = await newcomer.join(room);
    assert.deepEqual(
      messages.map((m) => m.encrypted_content),
      [payload.encrypted_content, fakeMessage('after').encrypted_content],
    );
    for (const p of [a, b]) {
      await p.pending(300);
      const ids = messagesOf(p).map((m) => m.id);
      assert.equal(new Set(ids).size, ids.length, 'no message twice');
      assert.ok(!messagesOf(p).some((m) => m.encrypted_content === fakeMessage('outage').encrypted_content));
    }
  });

  test('nodes that redial while Redis still loads its data stay unhealthy until it serves, then are back', async () => {
    const room = freshRoom('loading');
    const [a, b] = await membersOnBothNodes(room);
    // Keys in the file's snapshot part, where a per-key delay makes the
    // load last seconds; Redis answers (LOADING) between keys.
    const cli = (args, input) => {
      const r = spawnSync('redis-cli', ['-s', redis.socket, ...args], { input, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      return r.stdout;
    };
    const filler = 'v'.repeat(1024);
    cli([], Array.from({ length: 200 }, (_, i) => `SET filler:${i} ${filler}\n`).join(''));
    cli(['BGREWRITEAOF']);
    await eventually(async () => /aof_rewrite_in_progress:0/.test(cli(['INFO', 'persistence'])), 'the rewrite');

    await redis.kill('SIGKILL');
    for (const n of nodes) await untilHealth(n, 503, `${n.name} is unhealthy without Redis`);
    // 200 keys at 10 ms: two seconds of loading at least, in which every
    // connection redials at least once. Redis cannot serve in the first
    // 1.5 s after its start, so a node healthy then is wrong.
    const startedAt = Date.now();
    const starting = startRedis(redis.dir, [
      '--key-load-delay',
      '10000',
      '--loading-process-events-interval-bytes',
      '1024',
    ]);
    const healthyWhileLoading = [];
    while (Date.now() < startedAt + 1500) {
      for (const n of nodes) if ((await health(n)) === 200) healthyWhileLoading.push(n.name);
      await new Promise((r) => setTimeout(r, 50));
    }
    redis = await starting;
    assert.deepEqual(healthyWhileLoading, [], 'healthy before Redis could serve');
    for (const n of nodes) await untilHealth(n, 200, `${n.name} is back`, { redis });
    for (const n of nodes)
      assert.match(n.stderr(), /Redis is loading its data; waiting for it/, `${n.name} met the load`);

    // Both connections of both nodes serve again: stored, and carried over.
    b.emit('send_message', fakeMessage('loaded'));
    assert.equal(
      (await a.next('new_message', { timeout: 8000 })).encrypted_content,
      fakeMessage('loaded').encrypted_content,
    );
    assert.equal((await b.next('new_message')).encrypted_content, fakeMessage('loaded').encrypted_content);
  });
});

describe('a Redis that wants a password', () => {
  const password = `pw-${Date.now().toString(36)}`;
  let redis;

  before(async () => {
    redis = await startRedis(undefined, ['--requirepass', password]);
  });

  after(async () => {
    await redis.kill();
    rmSync(redis.dir, { recursive: true, force: true });
  });

  test('takes it from the password file, and never shows it; a wrong one leaves the node unhealthy', async () => {
    const right = join(redis.dir, 'right');
    const wrong = join(redis.dir, 'wrong');
    writeFileSync(right, `${password}\n`, { mode: 0o600 });
    writeFileSync(wrong, `not-${password}\n`, { mode: 0o600 });
    const good = await startNode(redis, { name: 'with the password', args: ['--redis-password-file', right] });
    const bad = await startNode(redis, {
      name: 'with a wrong one',
      args: ['--redis-password-file', wrong],
      healthy: false,
    });
    try {
      const a = await Peer.connect(good.url, websocket, keys[0]);
      assert.equal((await a.join(freshRoom('auth'))).is_first_user, true);
      a.close();
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await health(bad), 503);
      const b = await Peer.connect(bad.url, websocket, keys[1]);
      assert.equal((await b.join(freshRoom('auth'))).error, 'The relay could not open this room; try again later');
      b.close();
    } finally {
      for (const n of [good, bad]) assert.equal((await n.stop()).code, 0);
    }
    for (const n of [good, bad]) assert.ok(!n.stderr().includes(password), `${n.name} never logs the password`);
    assert.match(bad.stderr(), /refused the handshake/);
  });
});

describe('a join waiting on a stalled Redis', () => {
  let redis;
  let node;
  const peers = [];

  before(async () => {
    redis = await startRedis();
    // One event loop: a join that waited on it would hold up every client.
    node = await startNode(redis, { name: 'one-loop node', args: ['--threads', '1'] });
  });

  after(async () => {
    for (const p of peers) p.close();
    assert.equal((await node.stop()).code, 0, 'the node stops cleanly');
    await redis.kill();
    rmSync(redis.dir, { recursive: true, force: true });
  });

  test('holds up no other client of its node, and is answered once when Redis is back', async () => {
    const member = await Peer.connect(node.url, websocket, keys[0]);
    const joiner = await Peer.connect(node.url, websocket, keys[1]);
    peers.push(member, joiner);
    const room = freshRoom('stalled');
    assert.equal((await member.join(room)).error, undefined);

    process.kill(redis.pid, 'SIGSTOP');
    let stopped = true;
    try {
      joiner.emit('join_room', { room_id: freshRoom('stalled-new'), public_key: joiner.publicKey, password: '' });
      await new Promise((r) => setTimeout(r, 100));
      // The loop that has the join is free: it greets a newcomer (over
      // polling, each request a turn of the loop) and answers /metrics,
      // all before the join can have been answered.
      const newcomer = await Peer.connect(node.url, polling, keys[2]);
      peers.push(newcomer);
      assert.equal((await fetch(`${node.url}/metrics`)).status, 200);
      assert.deepEqual(
        (await joiner.pending(0)).filter((e) => e === 'room_joined'),
        [],
        'the join still waits on Redis',
      );
      process.kill(redis.pid, 'SIGCONT');
      stopped = false;
    } finally {
      if (stopped) process.kill(redis.pid, 'SIGCONT');
    }

    const answer = await joiner.next('room_joined', { timeout: 8000 });
    if (answer.error !== undefined) assert.equal(answer.error, 'The relay could not open this room; try again later');
    assert.deepEqual(
      (await joiner.pending(300)).filter((e) => e === 'room_joined'),
      [],
      'answered once',
    );
    // The member was never disturbed, and Redis serves the node again.
    member.emit('send_message', fakeMessage(1));
    assert.equal((await member.next('new_message')).encrypted_content, fakeMessage(1).encrypted_content);
    assert.equal((await joiner.join(freshRoom('after-stall'))).error, undefined);
  });
});
