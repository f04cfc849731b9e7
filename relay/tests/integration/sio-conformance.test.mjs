// The conformance example (kelvarin-sio-conformance) driven with raw Engine.IO
// and Socket.IO exchanges over HTTP long-polling and WebSocket: the handshake,
// heartbeat timing, close, upgrade, the Engine.IO-only echo, namespaces with
// their CONNECT payloads, events, acknowledgements and binary attachments.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  RS,
  engineQuery as polling,
  rawSocket,
  request as httpRequest,
  sleep,
  startExample,
  withTimeout,
} from './protocol-support.mjs';

const PING_INTERVAL = 300;
const PING_TIMEOUT = 200;
const CONNECT_TIMEOUT = 1000;
const PATHS = ['/engine.io/', '/socket.io/'];

let server;
before(async () => {
  server = await startExample('conformance server', 'CONFORMANCE_BIN');
});
after(async () => {
  await server.stop('SIGTERM');
});

// One HTTP request on a fresh connection; a body goes as text.
const request = ({ body, ...rest } = {}) =>
  httpRequest(server, {
    ...rest,
    body,
    headers: body === undefined ? {} : { 'content-type': 'text/plain;charset=UTF-8' },
  });

async function pollingSession(path = '/socket.io/') {
  const res = await request({ path, query: polling() });
  assert.equal(res.status, 200, res.body);
  assert.equal(res.body[0], '0');
  return JSON.parse(res.body.slice(1));
}

const poll = (path, sid) => request({ path, query: polling({ sid }) });
const push = (path, sid, body) => request({ method: 'POST', path, query: polling({ sid }), body });

// A raw WebSocket on `path` that leaves connection errors to `closed`.
const socket = (path = '/socket.io/', query = {}) =>
  rawSocket(server, query, {}, { path, nextTimeoutMs: 2000, quietErrors: true });

// A WebSocket session past the Engine.IO open packet.
async function openSocket(path = '/socket.io/') {
  const s = socket(path);
  await s.open();
  const open = await s.next();
  assert.equal(open[0], '0', open);
  s.handshake = JSON.parse(open.slice(1));
  return s;
}

// A WebSocket session connected to `nsp` (payload `auth`); resolves once
// the "auth" event has come.
async function connectedSocket(nsp = '/', auth) {
  const s = await openSocket();
  const prefix = nsp === '/' ? '' : `${nsp},`;
  s.send(`40${prefix}${auth === undefined ? '' : JSON.stringify(auth)}`);
  const answer = await s.nextNonPing();
  assert.match(answer, new RegExp(`^40${prefix}\\{"sid":"[A-Za-z0-9_-]{20}"\\}$`));
  s.sid = JSON.parse(answer.slice(2 + prefix.length)).sid;
  s.auth = await s.nextNonPing();
  return s;
}

describe('Engine.IO handshake', () => {
  for (const path of PATHS) {
    test(`${path}: polling and WebSocket open packets carry the configured values`, async () => {
      const open = await pollingSession(path);
      assert.deepEqual(Object.keys(open).sort(), ['maxPayload', 'pingInterval', 'pingTimeout', 'sid', 'upgrades']);
      assert.match(open.sid, /^[A-Za-z0-9_-]{20}$/);
      assert.deepEqual(
        {
          upgrades: open.upgrades,
          pingInterval: open.pingInterval,
          pingTimeout: open.pingTimeout,
          maxPayload: open.maxPayload,
        },
        { upgrades: ['websocket'], pingInterval: PING_INTERVAL, pingTimeout: PING_TIMEOUT, maxPayload: 1000000 },
      );
      const ws = await openSocket(path);
      assert.deepEqual(ws.handshake.upgrades, [], 'nothing to upgrade to from WebSocket');
      assert.equal(ws.handshake.pingInterval, PING_INTERVAL);
      ws.close();
    });

    test(`${path}: bad handshakes are refused with 400`, async () => {
      const cases = [
        { name: 'no EIO', query: { transport: 'polling' } },
        { name: 'EIO not a number', query: { EIO: 'abc', transport: 'polling' } },
        { name: 'EIO 3', query: { EIO: '3', transport: 'polling' } },
        { name: 'no transport', query: { EIO: '4' } },
        { name: 'unknown transport', query: { EIO: '4', transport: 'abc' } },
        { name: 'POST without sid', method: 'POST', query: polling(), body: '4hello' },
        { name: 'PUT', method: 'PUT', query: polling() },
      ];
      for (const c of cases) {
        const res = await request({ path, method: c.method, query: c.query, body: c.body });
        assert.equal(res.status, 400, c.name);
      }
    });
  }

  test('a sid is known only on the path that opened it', async () => {
    const { sid } = await pollingSession('/engine.io/');
    const res = await poll('/socket.io/', sid);
    assert.deepEqual([res.status, JSON.parse(res.body).code], [400, 1]);
    const ws = socket('/socket.io/', { sid });
    const status = await new Promise((resolve) => {
      ws.ws.once('unexpected-response', (_req, r) => resolve(r.statusCode));
      ws.ws.once('open', () => resolve('open'));
    });
    assert.equal(status, 400);
  });
});

describe('Engine.IO heartbeat', () => {
  test('over polling a client ping is answered with a pong, each time', async () => {
    const { sid } = await pollingSession('/engine.io/');
    for (let i = 0; i < 3; i++) {
      assert.equal((await push('/engine.io/', sid, '2')).body, 'ok');
      assert.equal((await poll('/engine.io/', sid)).body, '3');
    }
  });

  test('over WebSocket a client ping is answered with a pong', async () => {
    const ws = await openSocket('/engine.io/');
    for (let i = 0; i < 3; i++) {
      ws.send('2');
      assert.equal(await ws.next(), '3');
    }
    ws.close();
  });

  test('the server pings every interval; answered pongs keep the session', async () => {
    const ws = await openSocket('/engine.io/');
    const opened = performance.now();
    const pings = [];
    for (let i = 0; i < 3; i++) {
      assert.equal(await ws.next(1000), '2');
      pings.push(performance.now());
      ws.send('3');
    }
    // Each ping about one interval after the last pong (timers may run late, never early).
    const gaps = pings.map((t, i) => t - (i === 0 ? opened : pings[i - 1]));
    for (const gap of gaps) assert.ok(gap >= PING_INTERVAL - 30 && gap < PING_INTERVAL + 250, `gaps ${gaps}`);
    ws.send('4still here');
    assert.equal(await ws.nextNonPing(), '4still here');
    ws.close();
  });

  test('a WebSocket that never answers a ping is closed after interval plus timeout', async () => {
    const ws = await openSocket('/engine.io/');
    const opened = performance.now();
    await withTimeout(ws.closed, 2000, 'close on ping timeout');
    const took = performance.now() - opened;
    assert.ok(
      took >= PING_INTERVAL + PING_TIMEOUT - 30 && took < PING_INTERVAL + PING_TIMEOUT + 400,
      `closed after ${took} ms`,
    );
    // After the open packet: the one ping, and at most the close packet.
    const after = ws.arrivals.slice(1).map((r) => r.msg);
    assert.deepEqual(after.at(-1) === '1' ? after.slice(0, -1) : after, ['2']);
  });

  test('a polling session that never answers a ping is gone after interval plus timeout', async () => {
    const { sid } = await pollingSession('/engine.io/');
    const held = await poll('/engine.io/', sid); // released by the first ping
    assert.equal(held.body, '2');
    await sleep(PING_TIMEOUT + 150);
    const res = await poll('/engine.io/', sid);
    assert.equal(res.status, 400);
  });
});

describe('Engine.IO close', () => {
  test('over polling a close packet answers the held GET with a noop and ends the session', async () => {
    const { sid } = await pollingSession('/engine.io/');
    const held = poll('/engine.io/', sid);
    await sleep(50); // the GET is held before the close arrives
    assert.equal((await push('/engine.io/', sid, '1')).status, 200);
    const released = await withTimeout(held, 1000, 'held GET');
    assert.deepEqual([released.status, released.body], [200, '6']);
    assert.equal((await poll('/engine.io/', sid)).status, 400);
  });

  test('over WebSocket a close packet closes the socket', async () => {
    const ws = await openSocket('/engine.io/');
    ws.send('1');
    await withTimeout(ws.closed, 1000, 'socket closed');
  });
});

describe('Engine.IO echo', () => {
  test('over WebSocket text and binary messages come back unchanged', async () => {
    const ws = await openSocket('/engine.io/');
    const bytes = Buffer.from([0, 1, 2, 255]);
    ws.send('4hello é');
    ws.send(bytes);
    assert.equal(await ws.nextNonPing(), '4hello é');
    assert.deepEqual(await ws.nextNonPing(), bytes);
    ws.close();
  });

  test('over polling several messages in one payload come back, binary as base64', async () => {
    const { sid } = await pollingSession('/engine.io/');
    assert.equal((await push('/engine.io/', sid, `4one${RS}bAQID${RS}4three`)).body, 'ok');
    let body = '';
    for (let i = 0; i < 5 && body.split(RS).filter((p) => p !== '2').length < 3; i++) {
      const got = (await poll('/engine.io/', sid)).body;
      if (got.split(RS).includes('2')) await push('/engine.io/', sid, '3');
      body += (body ? RS : '') + got;
    }
    assert.deepEqual(
      body.split(RS).filter((p) => p !== '2'),
      ['4one', 'bAQID', '4three'],
    );
  });
});

describe('Engine.IO upgrade', () => {
  test('polling upgrades to WebSocket: probe, upgrade, then the old transport is refused', async () => {
    const { sid } = await pollingSession('/engine.io/');
    const ws = socket('/engine.io/', { sid });
    await ws.open();
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    // A poll between probe and upgrade is let go with a noop, so the client can stop polling.
    const last = await withTimeout(poll('/engine.io/', sid), 1000, 'noop for the last poll');
    assert.deepEqual([last.status, last.body], [200, '6']);
    ws.send('5');
    ws.send('4on websocket');
    assert.equal(await ws.nextNonPing(), '4on websocket');
    for (const method of ['GET', 'POST']) {
      const res = await request({
        method,
        path: '/engine.io/',
        query: polling({ sid }),
        body: method === 'POST' ? '4x' : undefined,
      });
      assert.equal(res.status, 400, method);
    }
    ws.close();
  });

  test('a second WebSocket for an upgraded session completes its handshake and is then closed', async () => {
    const { sid } = await pollingSession('/engine.io/');
    const ws = socket('/engine.io/', { sid });
    await ws.open();
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    ws.send('5');
    await sleep(50);
    const second = socket('/engine.io/', { sid });
    const status = await new Promise((resolve) => {
      second.ws.once('unexpected-response', (_req, r) => resolve(r.statusCode));
      second.ws.once('open', () => resolve('open'));
    });
    assert.equal(status, 'open');
    second.send('2probe');
    await withTimeout(second.closed, 3000, 'second socket closed');
    assert.deepEqual(second.arrivals, [], 'the second socket gets nothing');
    ws.send('4first still works');
    assert.equal(await ws.nextNonPing(), '4first still works');
    ws.close();
  });
});

describe('Socket.IO connect', () => {
  const cases = [
    { name: 'main namespace', nsp: '/', auth: undefined, expect: '42["auth",{}]' },
    { name: 'main namespace with a payload', nsp: '/', auth: { token: '123' }, expect: '42["auth",{"token":"123"}]' },
    { name: 'custom namespace', nsp: '/custom', auth: undefined, expect: '42/custom,["auth",{}]' },
    {
      name: 'custom namespace with a payload',
      nsp: '/custom',
      auth: { token: 'abc', n: [1, { deep: true }] },
      expect: '42/custom,["auth",{"n":[1,{"deep":true}],"token":"abc"}]',
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the CONNECT answer, then "auth" with the payload`, async () => {
      const s = await connectedSocket(c.nsp, c.auth);
      const [prefix, json] = [c.expect.slice(0, c.expect.indexOf('[')), c.expect.slice(c.expect.indexOf('['))];
      assert.ok(s.auth.startsWith(prefix), s.auth);
      assert.deepEqual(JSON.parse(s.auth.slice(prefix.length)), JSON.parse(json));
      s.close();
    });
  }

  test('over polling the CONNECT payload reaches the namespace as well', async () => {
    const { sid } = await pollingSession();
    await push('/socket.io/', sid, `40/custom,{"token":"p"}`);
    const body = (await poll('/socket.io/', sid)).body.split(RS);
    assert.match(body[0], /^40\/custom,\{"sid":"[A-Za-z0-9_-]{20}"\}$/);
    assert.equal(body[1] ?? (await poll('/socket.io/', sid)).body, '42/custom,["auth",{"token":"p"}]');
  });

  test('an unknown namespace is refused with CONNECT_ERROR; the session stays', async () => {
    const s = await openSocket();
    s.send('40/random');
    assert.equal(await s.nextNonPing(), '44/random,{"message":"Invalid namespace"}');
    s.send('40');
    assert.match(await s.nextNonPing(), /^40\{"sid":/);
    s.close();
  });

  test('a refused namespace with a very long name is echoed only as a short prefix', async () => {
    const s = await openSocket();
    const long = `/${'é'.repeat(50000)}`;
    s.send(`40${long}`);
    const answer = await s.nextNonPing();
    assert.match(answer, /^44\/é*,\{"message":"Invalid namespace"\}$/u);
    const echoed = answer.slice(2, answer.indexOf(','));
    assert.ok(long.startsWith(echoed), 'a prefix of the name, cut between characters');
    assert.ok(Buffer.byteLength(echoed) <= 64, `echoed ${Buffer.byteLength(echoed)} bytes`);
    s.close();
  });

  test('a session that never connects to a namespace is closed after the connect timeout', async () => {
    const s = await openSocket();
    const opened = performance.now();
    // Pongs keep the engine session alive; only the missing CONNECT ends it.
    s.autoPong = true;
    await withTimeout(s.closed, CONNECT_TIMEOUT + 1500, 'connect timeout');
    const took = performance.now() - opened;
    assert.ok(took >= CONNECT_TIMEOUT - 30, `closed after ${took} ms`);
  });

  test('a connected session outlives the connect timeout', async () => {
    const s = await connectedSocket('/custom');
    s.autoPong = true;
    await sleep(CONNECT_TIMEOUT + 200);
    s.send('42/custom,["message","alive"]');
    assert.equal(await s.nextNonPing(), '42/custom,["message-back","alive"]');
    s.close();
  });
});

describe('Socket.IO events and acknowledgements', () => {
  for (const nsp of ['/', '/custom']) {
    const p = nsp === '/' ? '' : `${nsp},`;
    test(`${nsp}: "message" comes back as "message-back"; "message-with-ack" is acknowledged`, async () => {
      const s = await connectedSocket(nsp);
      s.send(`42${p}["message",1,"2",{"3":[true]}]`);
      assert.equal(await s.nextNonPing(), `42${p}["message-back",1,"2",{"3":[true]}]`);
      s.send(`42${p}456["message-with-ack",1,"2",{"3":[false]}]`);
      assert.equal(await s.nextNonPing(), `43${p}456[1,"2",{"3":[false]}]`);
      s.close();
    });

    test(`${nsp}: binary attachments come back as attachments, with and without an ack`, async () => {
      const s = await connectedSocket(nsp);
      const [a, b] = [Buffer.from([1, 2, 3]), Buffer.from([4, 5, 6])];
      const placeholders = '{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}';
      s.send(`452-${p}["message",${placeholders}]`);
      s.send(a);
      s.send(b);
      assert.equal(await s.nextNonPing(), `452-${p}["message-back",${placeholders}]`);
      assert.deepEqual([await s.nextNonPing(), await s.nextNonPing()], [a, b]);
      s.send(`452-${p}789["message-with-ack",${placeholders}]`);
      s.send(a);
      s.send(b);
      assert.equal(await s.nextNonPing(), `462-${p}789[${placeholders}]`);
      assert.deepEqual([await s.nextNonPing(), await s.nextNonPing()], [a, b]);
      s.close();
    });
  }

  test('one session in two namespaces: each answers in its own, and leaving one keeps the other', async () => {
    const s = await connectedSocket('/');
    s.send('40/custom,');
    assert.match(await s.nextNonPing(), /^40\/custom,\{"sid":/);
    assert.equal(await s.nextNonPing(), '42/custom,["auth",{}]');
    s.send('42/custom,["message","to custom"]');
    s.send('42["message","to main"]');
    assert.deepEqual(
      [await s.nextNonPing(), await s.nextNonPing()],
      ['42/custom,["message-back","to custom"]', '42["message-back","to main"]'],
    );
    s.send('41/custom,');
    s.send('42/custom,["message","after leaving"]');
    s.send('42["message","main still here"]');
    assert.equal(await s.nextNonPing(), '42["message-back","main still here"]');
    s.close();
  });

  test('events to a namespace the session has not connected are ignored', async () => {
    const s = await connectedSocket('/');
    s.send('42/custom,["message","nobody"]');
    s.send('42["message","somebody"]');
    assert.equal(await s.nextNonPing(), '42["message-back","somebody"]');
    s.close();
  });

  test('a malformed packet closes the connection', async () => {
    const cases = [
      { name: 'unknown packet type', packet: '4abc' },
      { name: 'payload not an array', packet: '42{}' },
      { name: 'bad ack id', packet: '42abc["message-with-ack",1]' },
      { name: 'CONNECT payload not an object', packet: '40/custom,"token"' },
    ];
    for (const c of cases) {
      const s = await connectedSocket('/');
      const sent = performance.now();
      s.send(c.packet);
      await withTimeout(s.closed, 1000, c.name);
      // Sooner than a missed pong could have closed it.
      assert.ok(performance.now() - sent < PING_TIMEOUT, `${c.name}: closed for the packet, not by the heartbeat`);
    }
  });
});
