// Malformed Socket.IO packets close the connection that sent them and
// nothing else; namespaces other than "/" are refused without harm.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { startEcho, connectedRawSocket, rawSocket, withTimeout, sleep } from './protocol-support.mjs';

const ph = (num) => ({ _placeholder: true, num });

// Each case: what the raw client sends after its CONNECT was accepted.
const MALFORMED = [
  { name: 'unknown packet type', frames: ['49["x"]'] },
  { name: 'bad JSON', frames: ['42["x",'] },
  { name: 'trailing garbage after JSON', frames: ['42["x"]]'] },
  { name: 'bad ack id', frames: ['42abc["x"]'] },
  { name: 'ack id too long', frames: [`42${'9'.repeat(20)}["x"]`] },
  { name: 'reserved event "connect"', frames: ['42["connect"]'] },
  { name: 'reserved event "disconnect"', frames: ['42["disconnect"]'] },
  { name: 'reserved event "connect_error"', frames: ['42["connect_error"]'] },
  { name: 'reserved event "disconnecting"', frames: ['42["disconnecting"]'] },
  { name: 'reserved event "newListener"', frames: ['42["newListener"]'] },
  { name: 'reserved event "removeListener"', frames: ['42["removeListener"]'] },
  { name: 'numeric event name', frames: ['42[1,"x"]'] },
  { name: 'object event name', frames: ['42[{"a":1}]'] },
  { name: 'empty event array', frames: ['42[]'] },
  { name: 'event payload not an array', frames: ['42{"x":1}'] },
  { name: 'ack without id', frames: ['43["x"]'] },
  { name: 'disconnect with payload', frames: ['41{"x":1}'] },
  { name: 'CONNECT_ERROR from a client', frames: ['44{"message":"x"}'] },
  { name: 'CONNECT payload not an object', frames: ['40"token"'] },
  { name: 'too many attachments', frames: [`4511-${JSON.stringify(['x', ph(0)])}`] },
  { name: 'zero attachments', frames: [`450-${JSON.stringify(['x'])}`] },
  { name: 'attachment count without dash', frames: [`451${JSON.stringify(['x', ph(0)])}`] },
  { name: 'placeholder out of range', frames: [`451-${JSON.stringify(['x', ph(1)])}`, Buffer.from([1])] },
  {
    name: 'placeholder with a bad num',
    frames: [`451-${JSON.stringify(['x', { _placeholder: true, num: 'a' }])}`, Buffer.from([1])],
  },
  {
    name: 'text where an attachment is due',
    frames: [`452-${JSON.stringify(['x', ph(0), ph(1)])}`, Buffer.from([1]), '42["y"]'],
  },
  { name: 'binary frame nobody announced', frames: [Buffer.from([1, 2, 3])] },
  { name: 'JSON nested too deeply', frames: [`42["x",${'['.repeat(200)}${']'.repeat(200)}]`] },
  { name: 'unknown engine packet type', frames: ['9'] },
  { name: 'engine open packet from a client', frames: ['0'] },
  { name: 'empty engine frame', frames: [''] },
];

describe('malformed packets', () => {
  let server;
  let bystander;
  before(async () => {
    server = await startEcho();
    bystander = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
    await withTimeout(new Promise((r) => bystander.once('connect', r)), 5000, 'bystander connect');
  });
  after(async () => {
    bystander.disconnect();
    await server.stop();
  });

  for (const c of MALFORMED) {
    test(`${c.name} closes only that connection`, async () => {
      const peer = await connectedRawSocket(server);
      let bystanderDropped = false;
      const onDrop = () => {
        bystanderDropped = true;
      };
      bystander.once('disconnect', onDrop);
      for (const f of c.frames) peer.send(f);
      await withTimeout(peer.closed, 3000, 'malformed packet closes the connection');
      const echoed = withTimeout(new Promise((r) => bystander.once('still-here', r)), 3000, 'bystander echo');
      bystander.emit('still-here', c.name);
      assert.equal(await echoed, c.name);
      bystander.off('disconnect', onDrop);
      assert.equal(bystanderDropped, false);
    });
  }

  test('an exception in the application closes only that connection', async () => {
    const peer = await connectedRawSocket(server);
    peer.send('42["throw"]');
    await withTimeout(peer.closed, 3000, 'failing connection closed');
    const echoed = withTimeout(new Promise((r) => bystander.once('after-throw', r)), 3000, 'bystander echo');
    bystander.emit('after-throw', 1);
    assert.equal(await echoed, 1);
  });

  test('a well-formed binary event with its attachments is accepted', async () => {
    const peer = await connectedRawSocket(server);
    peer.send(`451-${JSON.stringify(['raw-bin', ph(0)])}`);
    peer.send(Buffer.from([5, 6]));
    assert.equal(await peer.nextNonPing(), `451-${JSON.stringify(['raw-bin', ph(0)])}`);
    assert.deepEqual([...(await peer.nextNonPing())], [5, 6]);
    // Events on a namespace the client never joined are ignored, not fatal.
    peer.send('42/other,["ignored"]');
    peer.send('42["after"]');
    assert.equal(await peer.nextNonPing(), '42["after"]');
    peer.ws.close();
  });

  test('an ack from the client for nothing the server asked is ignored', async () => {
    const peer = await connectedRawSocket(server);
    peer.send('437["late"]');
    peer.send('421["with-ack","p",2]');
    assert.equal(await peer.nextNonPing(), '431["p",2]');
    peer.ws.close();
  });

  test('CONNECT to an unknown namespace is refused with CONNECT_ERROR and the session stays', async () => {
    const peer = rawSocket(server);
    await peer.open();
    await peer.next();
    peer.send('40/admin,');
    assert.equal(await peer.nextNonPing(), '44/admin,{"message":"Invalid namespace"}');
    peer.send('40{"token":"ignored"}');
    assert.match(await peer.nextNonPing(), /^40\{"sid":"[A-Za-z0-9_-]{20}"\}$/);
    peer.send('42["ok"]');
    assert.equal(await peer.nextNonPing(), '42["ok"]');
    peer.ws.close();
  });

  test('the official client sees CONNECT_ERROR for an unknown namespace', async () => {
    const socket = io(`${server.url}/admin`, { transports: ['websocket'], reconnection: false, forceNew: true });
    const err = await withTimeout(new Promise((r) => socket.once('connect_error', r)), 5000, 'connect_error');
    assert.equal(err.message, 'Invalid namespace');
    socket.disconnect();
  });

  test('a client DISCONNECT ends the connection and a new CONNECT opens another', async () => {
    const peer = await connectedRawSocket(server);
    peer.send('41');
    await sleep(50);
    peer.send('42["before-reconnect"]'); // not connected: ignored
    peer.send('40');
    const again = await peer.nextNonPing();
    assert.match(again, /^40\{"sid":/);
    peer.send('42["after-reconnect"]');
    assert.equal(await peer.nextNonPing(), '42["after-reconnect"]');
    peer.ws.close();
  });
});

describe('limits', () => {
  // On both write paths: one loop shared by the threads (epoll), and one
  // loop per thread with io_uring where the kernel allows it, where the
  // flood's batch waits in the ring until the client reads again.
  for (const [name, pathArgs] of [
    ['shared loop', []],
    ['loop per thread', ['--io-backend', 'auto']],
  ])
    test(`${name}: a slow reader is disconnected instead of growing memory`, async () => {
      const limited = await startEcho(['--max-queued-bytes', '262144', ...pathArgs]);
      const roomy = await startEcho(['--max-queued-bytes', '1073741824', ...pathArgs]);
      // Floods the echo server while reading nothing, then reads again and
      // reports whether the server had closed the connection meanwhile.
      // Floods the echo server with far more than the kernel buffers hold while
      // reading nothing, then reads again and reports whether the server had
      // closed the connection meanwhile.
      const flood = async (server) => {
        const peer = await connectedRawSocket(server);
        peer.ws._socket.pause();
        const frame = `42${JSON.stringify(['flood', 'x'.repeat(400000)])}`;
        for (let i = 0; i < 60; i++) {
          peer.send(frame);
          if (i % 10 === 9) await sleep(20);
        }
        await sleep(1500);
        peer.ws._socket.resume();
        const outcome = await Promise.race([peer.closed.then(() => 'closed'), sleep(4000).then(() => 'open')]);
        peer.ws.terminate();
        return outcome;
      };
      try {
        assert.equal(await flood(limited), 'closed');
        assert.equal(await flood(roomy), 'open', 'the same flood within the limit keeps the connection');
      } finally {
        await Promise.all([limited.stop(), roomy.stop()]);
      }
    });

  test('event rate limit: drop keeps the connection, disconnect closes it', async () => {
    const dropping = await startEcho(['--event-rate', '5', '--event-burst', '5', '--rate-limit', 'drop']);
    const closing = await startEcho(['--event-rate', '5', '--event-burst', '5', '--rate-limit', 'disconnect']);
    try {
      const a = await connectedRawSocket(dropping);
      for (let i = 0; i < 20; i++) a.send(`42["n",${i}]`);
      const got = [];
      for (let i = 0; i < 5; i++) got.push(await a.nextNonPing());
      assert.deepEqual(
        got,
        [0, 1, 2, 3, 4].map((i) => `42["n",${i}]`),
      );
      await assert.rejects(a.nextNonPing(300), /no message/);
      await sleep(400);
      a.send('42["later"]');
      assert.equal(await a.nextNonPing(), '42["later"]');
      a.ws.close();

      const b = await connectedRawSocket(closing);
      for (let i = 0; i < 20; i++) b.send(`42["n",${i}]`);
      await withTimeout(b.closed, 3000, 'rate-limited connection closed');
    } finally {
      await Promise.all([dropping.stop(), closing.stop()]);
    }
  });
});
