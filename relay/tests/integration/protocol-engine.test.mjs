// Engine.IO over raw HTTP and WebSocket: error answers, polling rules, the
// upgrade, heartbeat, timeouts, payload limit and origins.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  RS,
  startEcho,
  request,
  engineQuery,
  handshake,
  poll,
  post,
  rawSocket,
  withTimeout,
  sleep,
} from './protocol-support.mjs';

const ALLOWED = 'http://localhost:5173';

describe('engine requests', () => {
  let server;
  before(async () => {
    server = await startEcho([
      '--ping-interval',
      '300',
      '--ping-timeout',
      '300',
      '--connect-timeout',
      '10000',
      '--max-payload',
      '2000',
      '--allowed-origin',
      'http://localhost:*',
      '--allowed-origin',
      'kelvarin://app',
    ]);
  });
  after(async () => {
    await server.stop();
  });

  test('the handshake carries sid, upgrades and the configured timings', async () => {
    const open = await handshake(server);
    assert.match(open.sid, /^[A-Za-z0-9_-]{20}$/);
    assert.deepEqual(
      {
        upgrades: open.upgrades,
        pingInterval: open.pingInterval,
        pingTimeout: open.pingTimeout,
        maxPayload: open.maxPayload,
      },
      { upgrades: ['websocket'], pingInterval: 300, pingTimeout: 300, maxPayload: 2000 },
    );
    const other = await handshake(server);
    assert.notEqual(other.sid, open.sid);
  });

  test('error answers carry the protocol codes and messages', async () => {
    const { sid } = await handshake(server);
    const cases = [
      {
        name: 'unknown transport',
        query: { EIO: '4', transport: 'carrier-pigeon' },
        status: 400,
        code: 0,
        message: 'Transport unknown',
      },
      { name: 'missing transport', query: { EIO: '4' }, status: 400, code: 0, message: 'Transport unknown' },
      {
        name: 'unknown sid',
        query: engineQuery({ sid: 'AAAAAAAAAAAAAAAAAAAA' }),
        status: 400,
        code: 1,
        message: 'Session ID unknown',
      },
      {
        name: 'handshake by POST',
        method: 'POST',
        query: engineQuery(),
        body: '40',
        status: 400,
        code: 2,
        message: 'Bad handshake method',
      },
      {
        name: 'websocket transport without upgrade',
        query: { EIO: '4', transport: 'websocket' },
        status: 400,
        code: 3,
        message: 'Bad request',
      },
      {
        name: 'polling request for a polling sid with the wrong EIO',
        query: { EIO: '3', transport: 'polling', sid },
        status: 400,
        code: 3,
        message: 'Bad request',
      },
      {
        name: 'protocol v3',
        query: { EIO: '3', transport: 'polling' },
        status: 400,
        code: 5,
        message: 'Unsupported protocol version',
      },
      {
        name: 'no protocol version',
        query: { transport: 'polling' },
        status: 400,
        code: 5,
        message: 'Unsupported protocol version',
      },
      {
        name: 'foreign origin',
        query: engineQuery(),
        headers: { origin: 'https://evil.example' },
        status: 403,
        code: 4,
        message: 'Forbidden',
      },
    ];
    for (const c of cases) {
      const res = await request(server, { method: c.method, query: c.query, headers: c.headers, body: c.body });
      assert.equal(res.status, c.status, c.name);
      assert.match(res.headers['content-type'], /application\/json/, c.name);
      assert.deepEqual(JSON.parse(res.body), { code: c.code, message: c.message }, c.name);
    }
  });

  test('an unknown path is 404 and the application route is served', async () => {
    assert.equal((await request(server, { path: '/nowhere' })).status, 404);
    const health = await request(server, { path: '/healthz' });
    assert.deepEqual([health.status, health.body], [200, 'ok\n']);
  });

  test('polling answers carry CORS headers for allowed origins only', async () => {
    for (const origin of [ALLOWED, 'kelvarin://app']) {
      const res = await request(server, { query: engineQuery(), headers: { origin } });
      assert.equal(res.status, 200, origin);
      assert.equal(res.headers['access-control-allow-origin'], origin);
      assert.equal(res.headers['access-control-allow-credentials'], 'true');
    }
    const plain = await request(server, { query: engineQuery() });
    assert.equal(plain.status, 200, 'no Origin header: a non-browser client');
    assert.equal(plain.headers['access-control-allow-origin'], undefined);
    const preflight = await request(server, { method: 'OPTIONS', query: engineQuery(), headers: { origin: ALLOWED } });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers['access-control-allow-origin'], ALLOWED);
  });

  test('a WebSocket from a foreign origin is refused, allowed ones are accepted', async () => {
    const refused = rawSocket(server, {}, { origin: 'https://evil.example' });
    const status = await new Promise((resolve) => {
      refused.ws.once('unexpected-response', (_req, res) => resolve(res.statusCode));
      refused.ws.once('open', () => resolve('open'));
      refused.ws.once('error', () => {});
    });
    assert.equal(status, 403);
    for (const headers of [{ origin: 'kelvarin://app' }, {}]) {
      const ok = rawSocket(server, {}, headers);
      await ok.open();
      assert.equal((await ok.next())[0], '0');
      ok.ws.close();
    }
  });

  test('polling: messages in both directions, binary as base64, several packets per payload', async () => {
    const { sid } = await handshake(server);
    assert.equal((await post(server, sid, '40')).body, 'ok');
    const connected = await poll(server, sid);
    assert.match(connected.body, /^40\{"sid":"[A-Za-z0-9_-]{20}"\}$/);
    assert.equal(connected.headers['content-type'], 'text/plain; charset=UTF-8');

    const body = ['42["one",1]', '451-["two",{"_placeholder":true,"num":0}]', 'bAAEC/w==', '42["three"]'].join(RS);
    const res = await post(server, sid, body);
    assert.deepEqual([res.status, res.body], [200, 'ok']);
    let got = [];
    while (got.length < 4) {
      const r = await poll(server, sid);
      got = got.concat(r.body.split(RS).filter((p) => p !== '2'));
    }
    assert.deepEqual(got, ['42["one",1]', '451-["two",{"_placeholder":true,"num":0}]', 'bAAEC/w==', '42["three"]']);
  });

  test('a second GET in flight is a 400 and closes the session', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid); // the CONNECT answer
    const first = poll(server, sid);
    await sleep(50);
    const second = await poll(server, sid);
    assert.equal(second.status, 400);
    const released = await first;
    assert.equal(released.status, 200);
    assert.ok(released.body.split(RS).includes('1'), `close packet for the held GET, got ${released.body}`);
    const after = await poll(server, sid);
    assert.deepEqual(JSON.parse(after.body), { code: 1, message: 'Session ID unknown' });
  });

  test('a second POST in flight is a 400 and closes the session', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid);
    // The first POST sends its headers and only part of its body.
    const slow = net.connect(server.port, server.host);
    await new Promise((r) => slow.once('connect', r));
    const body = '42["slow"]';
    slow.write(
      `POST /socket.io/?EIO=4&transport=polling&sid=${sid} HTTP/1.1\r\nHost: x\r\n` +
        `Content-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n42`,
    );
    await sleep(100);
    const second = await post(server, sid, '42["fast"]');
    assert.equal(second.status, 400);
    slow.end(body.slice(2));
    slow.destroy();
    await sleep(50);
    assert.deepEqual(JSON.parse((await poll(server, sid)).body), { code: 1, message: 'Session ID unknown' });
  });

  test('a POST over maxPayload is refused and ends the session', async () => {
    const { sid } = await handshake(server);
    const res = await post(server, sid, `42["big","${'x'.repeat(3000)}"]`);
    assert.equal(res.status, 413);
    await sleep(50);
    assert.equal(JSON.parse((await poll(server, sid)).body).code, 1);
    // Under the limit is fine.
    const fresh = await handshake(server);
    assert.equal((await post(server, fresh.sid, `40${RS}42["big","${'x'.repeat(1500)}"]`)).body, 'ok');
  });

  test('a WebSocket message over maxPayload ends the session, one under it is read whole', async () => {
    const sock = rawSocket(server);
    await sock.open();
    await sock.next();
    sock.send('40');
    await sock.next();
    const big = `42["big","${'y'.repeat(1900)}"]`;
    sock.send(big);
    assert.equal(await sock.nextNonPing(), big);
    sock.send(`42["big","${'y'.repeat(2100)}"]`);
    await withTimeout(sock.closed, 3000, 'oversized message closes');
  });

  test('a malformed polling payload ends the session', async () => {
    for (const body of ['9nonsense', `40${RS}b!!!notbase64`, '']) {
      const { sid } = await handshake(server);
      const res = await post(server, sid, body);
      assert.equal(res.status, 400, JSON.stringify(body));
      await sleep(30);
      assert.equal(JSON.parse((await poll(server, sid)).body).code, 1, JSON.stringify(body));
    }
  });

  test('upgrade: probe, noop releases the held GET, then old-sid polling is refused', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid);
    const held = poll(server, sid);
    const ws = rawSocket(server, { sid });
    await ws.open();
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    const released = await withTimeout(held, 2000, 'noop');
    assert.ok(released.body.split(RS).includes('6'), `noop, got ${released.body}`);
    ws.send('5');
    await sleep(50);
    ws.send('42["after-upgrade"]');
    assert.equal(await ws.nextNonPing(), '42["after-upgrade"]');
    for (const method of ['GET', 'POST']) {
      const res = await request(server, {
        method,
        query: engineQuery({ sid }),
        body: method === 'POST' ? '42["x"]' : undefined,
      });
      assert.deepEqual([res.status, JSON.parse(res.body)], [400, { code: 3, message: 'Bad request' }], method);
    }
    // A second upgrade of an upgraded session completes its handshake, and
    // the server then closes that socket without a word; the first one stays.
    const again = rawSocket(server, { sid });
    const status = await new Promise((resolve) => {
      again.ws.once('unexpected-response', (_req, res) => resolve(res.statusCode));
      again.ws.once('open', () => resolve('open'));
      again.ws.once('error', () => {});
    });
    assert.equal(status, 'open');
    again.send('2probe');
    await withTimeout(again.closed, 3000, 'second socket closed');
    assert.deepEqual(
      again.arrivals.map((a) => a.msg),
      [],
    );
    ws.send('42["still-upgraded"]');
    assert.equal(await ws.nextNonPing(), '42["still-upgraded"]');
    ws.ws.close();
  });

  test('a failed probe leaves the session on polling', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid);
    const ws = rawSocket(server, { sid });
    await ws.open();
    ws.send('2wrong');
    await withTimeout(ws.closed, 2000, 'probe closed');
    await post(server, sid, '42["still-polling"]');
    let body = '';
    while (!body.includes('still-polling')) body = (await poll(server, sid)).body;
    assert.ok(body.includes('42["still-polling"]'));
  });

  test('heartbeat: the server pings, a pong keeps the session, silence closes it', async () => {
    const live = rawSocket(server);
    await live.open();
    await live.next();
    live.send('40');
    await live.next();
    const silent = rawSocket(server);
    await silent.open();
    await silent.next();
    silent.send('40');
    await silent.next();

    // Each ping comes a full pingInterval (300 ms) after the pong before it,
    // and a silent session closes a full pingTimeout (300 ms) after its ping.
    let pongAt = null;
    for (let i = 0; i < 4; i++) {
      assert.equal(await live.next(1000), '2');
      const pingAt = live.arrivals.at(-1).at;
      if (pongAt !== null) assert.ok(pingAt - pongAt >= 299, `ping ${pingAt - pongAt} ms after the pong`);
      // Taken before sending: the relay cannot have the pong earlier, while
      // a time taken after the send may come late on a busy machine.
      pongAt = performance.now();
      live.send('3');
    }
    assert.equal(await silent.next(1000), '2'); // never answered
    const silentPingAt = silent.arrivals.find((a) => a.msg === '2').at;
    assert.equal((await withTimeout(silent.closed, 2000, 'ping timeout close')) > 0, true);
    // Both times are taken when this process gets to the events, so a stall
    // here shortens the gap: the bound allows for that, and still tells a
    // full timeout from an early close.
    assert.ok(silent.closedAt - silentPingAt >= 250, `closed ${silent.closedAt - silentPingAt} ms after the ping`);
    live.send('42["alive"]');
    assert.equal(await live.nextNonPing(), '42["alive"]');
    live.ws.close();
  });

  test('polling heartbeat: a session that stops polling times out', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    const first = await poll(server, sid);
    assert.ok(first.body.startsWith('40'));
    const ping = await poll(server, sid);
    assert.equal(ping.body, '2');
    await sleep(900); // no pong
    const res = await poll(server, sid);
    assert.ok(res.status === 400 || res.body.split(RS).includes('1'), `closed, got ${res.status} ${res.body}`);
  });

  test('a server-side disconnect over polling sends DISCONNECT before, not with, the close packet', async () => {
    // The official client handles a close packet ahead of the Socket.IO
    // packets of the same payload, and would miss the DISCONNECT.
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid);
    await post(server, sid, '42["bye"]');
    await sleep(100); // no GET held: both wait for the next ones
    const bodies = [];
    for (;;) {
      const res = await poll(server, sid);
      assert.equal(res.status, 200, `response ${bodies.length}: ${res.body}`);
      bodies.push(res.body.split(RS));
      if (bodies.at(-1).includes('1')) break;
    }
    const withDisconnect = bodies.findIndex((packets) => packets.includes('41'));
    assert.ok(withDisconnect >= 0, JSON.stringify(bodies));
    assert.ok(!bodies[withDisconnect].includes('1'), JSON.stringify(bodies));
    assert.deepEqual(bodies.at(-1), ['1']);
    assert.equal(JSON.parse((await poll(server, sid)).body).code, 1);
  });

  test('a client close packet ends the session', async () => {
    const { sid } = await handshake(server);
    await post(server, sid, `40${RS}1`);
    await sleep(50);
    const res = await poll(server, sid);
    assert.equal(res.status, 400);
  });
});

describe('connect timeout', () => {
  let server;
  before(async () => {
    server = await startEcho(['--connect-timeout', '300']);
  });
  after(async () => {
    await server.stop();
  });

  test('a session without CONNECT is closed, a connected one stays', async () => {
    const idle = rawSocket(server);
    await idle.open();
    await idle.next();
    const connected = rawSocket(server);
    await connected.open();
    await connected.next();
    connected.send('40');
    assert.match(await connected.next(), /^40\{/);

    const start = Date.now();
    await withTimeout(idle.closed, 3000, 'connect timeout');
    assert.ok(Date.now() - start >= 200, 'not before the timeout');
    await sleep(200);
    connected.send('42["still"]');
    assert.equal(await connected.nextNonPing(), '42["still"]');
    connected.ws.close();
  });
});

// One kept-alive HTTP connection, requests sent one at a time; send()
// resolves with the next response, or rejects if the server closes first.
function keptAliveConnection(server) {
  const socket = net.connect(server.port, server.host);
  let buffered = '';
  let waiting = null;
  const settle = () => {
    const end = buffered.indexOf('\r\n\r\n');
    if (!waiting || end < 0) return;
    const head = buffered.slice(0, end).split('\r\n');
    const headers = Object.fromEntries(
      head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]),
    );
    const length = Number(headers['content-length'] ?? 0);
    if (buffered.length < end + 4 + length) return;
    const body = buffered.slice(end + 4, end + 4 + length);
    buffered = buffered.slice(end + 4 + length);
    const { resolve } = waiting;
    waiting = null;
    resolve({ status: Number(head[0].split(' ')[1]), headers, body });
  };
  const fail = (error) => {
    if (waiting) waiting.reject(error);
    waiting = null;
  };
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => {
    buffered += chunk;
    settle();
  });
  socket.on('end', () => fail(new Error('the server closed the connection')));
  socket.on('error', fail);
  return {
    send(method, query, body = '') {
      const target = `/socket.io/?${new URLSearchParams(query)}`;
      return withTimeout(
        new Promise((resolve, reject) => {
          waiting = { resolve, reject };
          socket.write(
            `${method} ${target} HTTP/1.1\r\nHost: ${server.host}\r\nContent-Type: text/plain;charset=UTF-8\r\n` +
              `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
          );
        }),
        5000,
        `${method} response`,
      );
    },
    close: () => socket.destroy(),
  };
}

describe('graceful stop', () => {
  test('a POST on an idle kept-alive connection, sent as the last session goes, is still answered', async () => {
    const server = await startEcho();
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid); // the CONNECT answer
    const idle = keptAliveConnection(server);
    assert.equal((await idle.send('POST', engineQuery({ sid }), '6')).body, 'ok');
    const held = poll(server, sid);
    await sleep(50);
    const stopped = server.stop('SIGTERM');
    assert.equal((await held).body, '1');
    // A client that has not read its close packet yet: the session is gone
    // and the server idle, yet the request is answered, and the connection
    // closed after it.
    await sleep(100);
    const late = await idle.send('POST', engineQuery({ sid }), '42["late"]');
    assert.deepEqual([late.status, late.body, late.headers.connection], [200, 'ok', 'close']);
    idle.close();
    assert.equal((await stopped).code, 0);
  });

  test('a POST on a new connection, sent right after the close packet is read, is still answered', async () => {
    const server = await startEcho();
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid); // the CONNECT answer
    const held = poll(server, sid);
    await sleep(50);
    const stopped = server.stop('SIGTERM');
    assert.equal((await held).body, '1');
    // A client that sent this before it handled the close packet: it must
    // not meet a refused or reset connection, which it would report as a
    // transport error instead of the close.
    const late = await post(server, sid, '42["late"]').catch((e) => e);
    assert.deepEqual([late.status, late.body], [200, 'ok']);
    assert.equal((await stopped).code, 0);
  });

  test('a polling client without a held GET still fetches its close packet', async () => {
    const server = await startEcho();
    const { sid } = await handshake(server);
    await post(server, sid, '40');
    await poll(server, sid); // the CONNECT answer; no GET is held now
    // One SIGTERM only: a second one could land after the server has let go
    // of its signal handler on the way out and end it by the signal.
    const stopped = server.stop('SIGTERM');
    await sleep(100);
    const late = await poll(server, sid); // on a new connection
    assert.deepEqual([late.status, late.body], [200, '1']);
    const fresh = await request(server, { query: engineQuery() }).catch((e) => e);
    assert.ok(fresh instanceof Error || fresh.status === 503, 'no new session while stopping');
    assert.equal((await stopped).code, 0);
  });
});
