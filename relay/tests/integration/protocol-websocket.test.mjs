// The WebSocket layer against raw clients: the upgrade answer, fragmented
// messages, control frames, the closing handshake in both directions, and
// protocol errors closed with their codes (only that connection affected).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { startEcho, connectedRawSocket, withTimeout } from './protocol-support.mjs';

const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
const ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';

// A client frame, masked unless told otherwise; `b0` is FIN/RSV/opcode.
function clientFrame(b0, payload, { mask = true } = {}) {
  const data = Buffer.from(payload);
  if (data.length > 125) throw new Error('short frames only');
  const key = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const head = Buffer.from([b0, (mask ? 0x80 : 0) | data.length]);
  if (!mask) return Buffer.concat([head, data]);
  return Buffer.concat([head, key, Buffer.from(data.map((b, i) => b ^ key[i % 4]))]);
}

function upgradeRequest(server, headers = {}) {
  const all = {
    Host: `${server.host}:${server.port}`,
    Upgrade: 'websocket',
    Connection: 'Upgrade',
    'Sec-WebSocket-Key': KEY,
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Extensions': 'permessage-deflate; client_max_window_bits',
    ...headers,
  };
  const lines = Object.entries(all)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${k}: ${v}`);
  return `GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n${lines.join('\r\n')}\r\n\r\n`;
}

// Raw TCP: writes `bytes`, collects what comes back until `until(text)`
// holds or the server closes.
async function exchange(server, bytes, until) {
  const socket = net.connect(server.port, server.host);
  await once(socket, 'connect');
  let received = Buffer.alloc(0);
  const done = new Promise((resolve) => {
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (until(received.toString('latin1'))) resolve();
    });
    socket.on('close', resolve);
    socket.on('error', resolve);
  });
  socket.write(bytes);
  await withTimeout(done, 3000, 'answer');
  socket.destroy();
  return received.toString('latin1');
}

describe('websocket layer', () => {
  let server;
  let bystander;
  before(async () => {
    server = await startEcho(['--max-payload', '2000', '--connect-timeout', '10000']);
    bystander = await connectedRawSocket(server);
  });
  after(async () => {
    bystander.ws.close();
    await server.stop();
  });

  // Whatever happened to other connections, this one still echoes.
  async function assertBystanderEchoes() {
    bystander.send('42["still",1]');
    assert.equal(await bystander.nextNonPing(), '42["still",1]');
  }

  test('the upgrade answer carries the accept key and no extension; bad versions and keys are refused', async () => {
    const answer = await exchange(server, upgradeRequest(server), (t) => t.includes('\r\n\r\n'));
    const head = answer.slice(0, answer.indexOf('\r\n\r\n'));
    assert.match(head, /^HTTP\/1\.1 101 /);
    assert.match(head, new RegExp(`\r\nSec-WebSocket-Accept: ${ACCEPT.replace(/[+/]/g, '\\$&')}(\r\n|$)`, 'i'));
    assert.doesNotMatch(head, /Sec-WebSocket-Extensions/i);

    const oldVersion = await exchange(server, upgradeRequest(server, { 'Sec-WebSocket-Version': '8' }), (t) =>
      t.includes('\r\n\r\n'),
    );
    assert.match(oldVersion, /^HTTP\/1\.1 426 /);
    assert.match(oldVersion, /\r\nSec-WebSocket-Version: 13\r\n/i);

    for (const key of ['c2hvcnQ=', 'not base64 at all!!!!!!!', undefined]) {
      const answer2 = await exchange(server, upgradeRequest(server, { 'Sec-WebSocket-Key': key }), (t) =>
        t.includes('\r\n\r\n'),
      );
      assert.match(answer2, /^HTTP\/1\.1 400 /, `key ${key}`);
    }
  });

  test('a frame sent right behind the upgrade request is read', async () => {
    const bytes = Buffer.concat([Buffer.from(upgradeRequest(server), 'latin1'), clientFrame(0x81, '40')]);
    const answer = await exchange(server, bytes, (t) => t.includes('40{"sid":'));
    assert.match(answer, /40\{"sid":"[A-Za-z0-9_-]+"\}/);
  });

  test('a message sent in fragments arrives whole, a ping between them is answered', async () => {
    const sock = await connectedRawSocket(server);
    const pong = once(sock.ws, 'pong');
    sock.ws.send('42["frag",', { fin: false });
    sock.ws.ping('between');
    sock.ws.send('"m\u00e9lange \u20ac"', { fin: false });
    sock.ws.send(']', { fin: true });
    const [data] = await withTimeout(pong, 3000, 'pong');
    assert.equal(data.toString(), 'between');
    assert.equal(await sock.nextNonPing(), '42["frag","m\u00e9lange \u20ac"]');
    // Binary in fragments: the attachment of a binary event.
    sock.send('451-["bin",{"_placeholder":true,"num":0}]');
    sock.ws.send(Buffer.from([1, 2, 3]), { binary: true, fin: false });
    sock.ws.send(Buffer.from([4, 5]), { binary: true, fin: true });
    assert.equal(await sock.nextNonPing(), '451-["bin",{"_placeholder":true,"num":0}]');
    assert.deepEqual(await sock.nextNonPing(), Buffer.from([1, 2, 3, 4, 5]));
    sock.ws.close();
  });

  test('a client close is answered with its own code and ends the connection', async () => {
    const sock = await connectedRawSocket(server);
    sock.ws.close(4001, 'done here');
    assert.equal(await withTimeout(sock.closed, 3000, 'close'), 4001);
    await assertBystanderEchoes();
  });

  test('a server disconnect sends its packets, then a normal close frame the client answers', async () => {
    const sock = await connectedRawSocket(server);
    sock.send('42["bye"]');
    assert.equal(await sock.nextNonPing(), '41');
    assert.equal(await sock.nextNonPing(), '1');
    assert.equal(await withTimeout(sock.closed, 3000, 'close'), 1000);
  });

  const protocolErrors = [
    { name: 'an unmasked frame', code: 1002, send: (ws) => ws.send('42["x"]', { mask: false }) },
    {
      name: 'a frame with an RSV bit and no extension',
      code: 1002,
      send: (ws) => ws._socket.write(clientFrame(0xc1, '42["x"]')),
    },
    { name: 'a fragmented ping', code: 1002, send: (ws) => ws._socket.write(clientFrame(0x09, 'p')) },
    {
      name: 'a continuation with nothing to continue',
      code: 1002,
      send: (ws) => ws._socket.write(clientFrame(0x80, 'x')),
    },
    {
      name: 'a text message that is not UTF-8',
      code: 1007,
      send: (ws) => ws.send(Buffer.from([0x34, 0x32, 0xc0, 0xaf]), { binary: false }),
    },
    { name: 'a message over maxPayload', code: 1009, send: (ws) => ws.send(`42["big","${'z'.repeat(2100)}"]`) },
    {
      name: 'fragments together over maxPayload',
      code: 1009,
      send: (ws) => {
        ws.send('x'.repeat(1500), { fin: false });
        ws.send('x'.repeat(600), { fin: true });
      },
    },
  ];
  for (const c of protocolErrors) {
    test(`${c.name} is closed with ${c.code}, only that connection`, async () => {
      const sock = await connectedRawSocket(server);
      c.send(sock.ws);
      assert.equal(await withTimeout(sock.closed, 4000, 'close'), c.code);
      await assertBystanderEchoes();
    });
  }
});
