// Several relay nodes serving the same rooms: every client, whichever node it
// reached, sees what one relay would show it. Real relay processes on
// loopback, the official socket.io-client as the members.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { get as httpGet } from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
  RawLink, TYPES, clusterFiles, eventually, frame, linksUp, memberJoinedFrame, memberLeftFrame, metric, startNode,
} from './support/cluster.mjs';
import {
  MODES, Peer, decryptText, encryptText, freshRoom, keyPairs, makeSessionKey, unwrapSessionKey, wrapSessionKey,
} from './support/peer.mjs';

const [websocket, polling] = MODES;
let keys;
let files;
let n10, n20, n30;
const peers = [];
const extraNodes = [];

const connect = async (node, n, mode = websocket) => {
  const p = await Peer.connect(node.url, mode, keys[n]);
  peers.push(p);
  return p;
};

// A node learns of another node's members a moment after they join. Waits
// until `peer` has heard of each of `others` (in its join answer or as
// user_joined), then answers with the room as its node now sees it: the
// state a repeated join of the same room returns.
// Unlike fetch, which keeps its connection and so its node.
function metricOnFreshConnection(node, name) {
  return new Promise((resolve, reject) => {
    httpGet(`${node.url}/metrics`, { agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(body)?.[1])));
    }).on('error', reject);
  });
}

async function settledView(peer, room, joined, others) {
  for (const o of others) {
    if (!(o.userId in joined.user_keys)) await peer.next('user_joined', { where: (m) => m.user_id === o.userId });
  }
  return peer.join(room);
}

before(async () => {
  keys = await keyPairs(4);
  files = clusterFiles();
  // Started highest id first: the lower id dials, so each finds its peers listening.
  n30 = await startNode({ id: 30, files });
  n20 = await startNode({ id: 20, files, peers: [n30] });
  n10 = await startNode({ id: 10, files, nodePort: null, peers: [n20, n30] });
  await Promise.all([linksUp(n10, 2), linksUp(n20, 2), linksUp(n30, 2)]);
});

after(async () => {
  for (const p of peers) p.close();
  for (const node of [n10, n20, n30, ...extraNodes]) {
    if (node.process.exitCode === null && node.process.signalCode === null) assert.equal((await node.stop()).code, 0);
  }
  rmSync(files.dir, { recursive: true, force: true });
});

describe('a room across nodes', () => {
  test('join, key exchange both ways, messages, history and departures', async () => {
    const room = freshRoom('across');
    const a = await connect(n10, 0);
    const b = await connect(n20, 1, polling);

    const joinedA = await a.join(room);
    assert.equal(joinedA.is_first_user, true);
    const joinedB = await b.join(room);
    assert.equal(joinedB.is_first_user, false);
    const viewB = await settledView(b, room, joinedB, [a]);
    assert.equal(viewB.users.length, 2);
    assert.deepEqual(viewB.user_keys, { [a.userId]: a.publicKey, [b.userId]: b.publicKey });

    // The member on the other node is announced with its key and name.
    const announced = await a.next('user_joined');
    assert.deepEqual(announced, { user_id: b.userId, public_key: b.publicKey, display_name: joinedB.display_name });

    // A holds the key and hands it to B on the other node.
    const sessionKey = await makeSessionKey();
    a.emit('share_session_key', { room_id: room, target_user_id: b.userId, encrypted_key: await wrapSessionKey(sessionKey, b.publicKey) });
    const got = await b.next('session_key_received');
    const bKey = await unwrapSessionKey(got.encrypted_key, keys[1].privateKey);

    // B's key request crosses to A, and A's answer comes back.
    b.emit('request_session_key', { room_id: room, public_key: b.publicKey });
    const request = await a.next('request_session_key');
    assert.deepEqual(request, { requester_user_id: b.userId, public_key: b.publicKey });
    a.emit('share_session_key', { room_id: room, target_user_id: request.requester_user_id, encrypted_key: await wrapSessionKey(sessionKey, request.public_key) });
    await b.next('session_key_received');

    // Messages from either node reach both members, sender included, in order.
    a.emit('send_message', await encryptText(sessionKey, 'from node 10'));
    b.emit('send_message', await encryptText(bKey, 'from node 20'));
    for (const member of [a, b]) {
      const first = await member.next('new_message', { where: (m) => m.sender_id === a.userId });
      const second = await member.next('new_message', { where: (m) => m.sender_id === b.userId });
      assert.equal(await decryptText(sessionKey, first), 'from node 10');
      assert.equal(await decryptText(sessionKey, second), 'from node 20');
      assert.deepEqual(new Set([first.message_count, second.message_count]), new Set([1, 2]));
      assert.notEqual(first.id, second.id);
    }

    // A later joiner on the third node gets the history and the member count.
    const c = await connect(n30, 2);
    const joinedC = await c.join(room);
    assert.equal(joinedC.is_first_user, false);
    assert.equal((await settledView(c, room, joinedC, [a, b])).users.length, 3);
    assert.equal(joinedC.message_count, 2);
    assert.deepEqual(await Promise.all(joinedC.messages.map((m) => decryptText(sessionKey, m))).then((t) => t.sort()),
      ['from node 10', 'from node 20']);
    for (const member of [a, b]) assert.equal((await member.next('user_joined')).user_id, c.userId);

    // B leaves: both others, on their own nodes, hear it once.
    b.close();
    for (const member of [a, c]) assert.equal((await member.next('user_left')).user_id, b.userId);
    assert.deepEqual(await a.pending(), []);
    assert.deepEqual(await c.pending(0), []);

    // Joining another room leaves this one, across nodes too.
    await a.join(freshRoom('elsewhere'));
    assert.equal((await c.next('user_left')).user_id, a.userId);
    const d = await connect(n20, 3);
    const joinedD = await d.join(room);
    assert.equal((await settledView(d, room, joinedD, [c])).users.length, 2, 'only C and D are left');
  });

  test('a key share reaches only its target, and a stranger cannot push one in', async () => {
    const room = freshRoom('target');
    const [a, b, c] = [await connect(n10, 0), await connect(n20, 1), await connect(n30, 2)];
    const joins = [];
    for (const p of [a, b, c]) joins.push(await p.join(room));
    await settledView(a, room, joins[0], [b, c]);
    const outsider = await connect(n20, 3);
    await outsider.join(freshRoom('outside'));
    const sessionKey = await makeSessionKey();
    a.emit('share_session_key', { room_id: room, target_user_id: c.userId, encrypted_key: await wrapSessionKey(sessionKey, c.publicKey) });
    await c.next('session_key_received');
    outsider.emit('share_session_key', { room_id: room, target_user_id: a.userId, encrypted_key: await wrapSessionKey(sessionKey, a.publicKey) });
    assert.deepEqual((await b.pending()).filter((e) => e === 'session_key_received'), []);
    assert.deepEqual((await a.pending(0)).filter((e) => e === 'session_key_received'), []);
  });

  test('two newcomers on two nodes at once: exactly one creates the room', async () => {
    const [x, y] = [await connect(n10, 0), await connect(n20, 1)];
    for (let i = 0; i < 10; i++) {
      const room = freshRoom('race');
      const [jx, jy] = await Promise.all([x.join(room), y.join(room)]);
      assert.equal([jx, jy].filter((j) => j.is_first_user).length, 1, `room ${i}`);
      // Each hears of the other exactly once: in the join answer or as user_joined.
      for (const [self, joined, other] of [[x, jx, y], [y, jy, x]]) {
        const inAnswer = other.userId in joined.user_keys;
        const announced = await self.next('user_joined', { where: (m) => m.user_id === other.userId, timeout: inAnswer ? 300 : 5000 })
          .then(() => true, () => false);
        assert.equal(inAnswer !== announced, true, `room ${i}: ${inAnswer ? 'listed and announced' : 'never seen'}`);
      }
    }
  });
});

describe('nodes that go away', () => {
  test('a killed node takes its members along, and they come back when it returns', async () => {
    const room = freshRoom('killed');
    const node = await startNode({ id: 40, files });
    extraNodes.push(node);
    // Node 40 dials no one (highest id), so give the others a way to it: a
    // new node 35 that dials it and is dialled by nobody else.
    const n35 = await startNode({ id: 35, files, nodePort: null, peers: [node] });
    extraNodes.push(n35);
    await linksUp(node, 1);
    const a = await connect(n35, 0);
    const doomed = await connect(node, 1);
    await a.join(room);
    await doomed.join(room);
    assert.equal((await a.next('user_joined')).user_id, doomed.userId);

    await node.stop('SIGKILL');
    assert.equal((await a.next('user_left')).user_id, doomed.userId);
    const later = await connect(n35, 2);
    assert.equal((await later.join(room)).users.length, 2, 'the killed node\'s member is gone');
    await a.next('user_joined', { where: (m) => m.user_id === later.userId });

    // Back on the same link port: node 35 dials it again and both send their members.
    const back = await startNode({ id: 40, files, nodePort: node.nodePort });
    extraNodes.push(back);
    await linksUp(n35, 1);
    const returning = await connect(back, 3);
    const joined = await settledView(returning, room, await returning.join(room), [a, later]);
    assert.deepEqual(new Set(Object.keys(joined.user_keys)), new Set([a.userId, later.userId, returning.userId]));
    assert.equal((await a.next('user_joined')).user_id, returning.userId);
  });
});

describe('node links', () => {
  test('a node with the wrong secret is refused, and nothing of it gets through', async () => {
    const wrong = clusterFiles('a different secret, long enough');
    const intruder = await startNode({ id: 5, files, nodePort: null, peers: [n20], secretFile: wrong.secretFile });
    extraNodes.push(intruder);
    await eventually(async () => (await metric(n20, 'kelvarin_relay_cluster_links_refused_total')) > 0, 'refusal counted');
    await eventually(() => /node link from 127\.0\.0\.1:\d+ refused: authentication failed/.test(n20.stderr()), 'refusal logged');
    assert.equal(await metric(n20, 'kelvarin_relay_cluster_links'), 2);
    assert.equal(await metric(intruder, 'kelvarin_relay_cluster_links'), 0);
    for (const node of [n20, intruder]) {
      assert.ok(!node.stderr().includes(files.secret), 'the secret is never logged');
      assert.ok(!node.stderr().includes('a different secret'), 'the secret is never logged');
    }
    const room = freshRoom('intruded');
    const member = await connect(n20, 0);
    await member.join(room);
    const stranger = await connect(intruder, 1);
    assert.equal((await stranger.join(room)).users.length, 1);
    assert.deepEqual((await member.pending()).filter((e) => e === 'user_joined'), []);
    rmSync(wrong.dir, { recursive: true, force: true });
  });

  test('a malformed frame closes only the link it came on', async () => {
    const room = freshRoom('frames');
    const member = await connect(n30, 0);
    await member.join(room);

    // A node that knows the secret: its members appear and leave with its link.
    const link = await RawLink.open(n30.nodePort);
    assert.equal(await link.handshake(7, 30, files.secret), true, 'node 30 proved it holds the secret');
    await linksUp(n30, 3);
    const ghostKey = keys[3].publicKeyText;
    link.write(memberJoinedFrame(room, 'feedfacefeedfacefeedfacefeedface', 'Raw Peer', ghostKey));
    assert.equal((await member.next('user_joined')).user_id, 'feedfacefeedfacefeedfacefeedface');
    link.write(memberLeftFrame(room, 'feedfacefeedfacefeedfacefeedface'));
    assert.equal((await member.next('user_left')).user_id, 'feedfacefeedfacefeedfacefeedface');

    // Cases that each end the link; the others stay up and the room works on.
    const cases = [
      ['an unknown frame type', frame(99)],
      ['a length past the bound', Buffer.from([0x7f, 0xff, 0xff, 0xff, 1])],
      ['a field running past the end', frame(TYPES.memberLeft, Buffer.from([0, 0, 1, 0]), Buffer.from('abc'))],
      ['a room id the relay would refuse', memberJoinedFrame('no spaces allowed', 'ab12', 'Name', ghostKey)],
      ['a handshake frame after the handshake', frame(TYPES.hello, Buffer.alloc(42))],
    ];
    let handshakeDone = true;
    for (const [what, bytes] of cases) {
      const raw = handshakeDone ? link : await RawLink.open(n30.nodePort);
      if (!handshakeDone) assert.equal(await raw.handshake(7, 30, files.secret), true);
      raw.write(memberJoinedFrame(room, 'beefbeefbeefbeefbeefbeefbeefbeef', 'Raw Peer', ghostKey));
      assert.equal((await member.next('user_joined')).user_id, 'beefbeefbeefbeefbeefbeefbeefbeef', what);
      raw.write(bytes);
      await raw.closed;
      // The link's member goes with it.
      assert.equal((await member.next('user_left')).user_id, 'beefbeefbeefbeefbeefbeefbeefbeef', what);
      handshakeDone = false;
    }
    assert.equal(await metric(n30, 'kelvarin_relay_cluster_links'), 2);
    // Before the handshake, any other frame ends the connection at once.
    const early = await RawLink.open(n30.nodePort);
    early.write(memberLeftFrame(room, 'ab12'));
    await early.closed;

    const other = await connect(n10, 1);
    await other.join(room);
    assert.equal((await member.next('user_joined')).user_id, other.userId);
  });

  test('nodes sharing one client port (SO_REUSEPORT) serve one room together', async () => {
    const first = await startNode({ id: 50, files, args: ['--reuse-port'] });
    extraNodes.push(first);
    const second = await startNode({ id: 45, files, nodePort: null, peers: [first], listen: `127.0.0.1:${first.port}`, args: ['--reuse-port'] });
    extraNodes.push(second);
    await linksUp(second, 1);
    const room = freshRoom('shared');
    const members = [];
    for (let i = 0; i < 16; i++) {
      const p = await connect(first, i % 4);
      members.push(p);
      await p.join(room);
    }
    // Everyone counts everyone, whichever node took it.
    const last = await connect(first, 0);
    assert.equal((await settledView(last, room, await last.join(room), members)).users.length, 17);
    // /metrics on the shared port says which node answered, each a fresh connection.
    const answered = new Set();
    for (let i = 0; i < 64 && answered.size < 2; i++) answered.add(await metricOnFreshConnection(first, 'kelvarin_relay_cluster_node_id'));
    assert.deepEqual([...answered].sort(), [45, 50]);
    // Both nodes took some: stopping one ends only its share of the connections.
    const ended = members.map((p) => new Promise((resolve) => p.socket.once('disconnect', () => resolve(true))));
    assert.equal((await second.stop()).code, 0);
    const gone = (await Promise.all(ended.map((e) => Promise.race([e, new Promise((r) => setTimeout(r, 1000, false))])))).filter(Boolean).length;
    assert.ok(gone > 0 && gone < members.length, `the connections were spread over both nodes (${gone} of ${members.length} on one)`);
  });
});
