// Long-polling POST bodies on the real relay: every body up to --max-payload
// is taken whatever its framing, a larger one is answered 413 and ends its
// session, and a burst that socket.io-client batches into one large POST
// reaches every member.
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { MODES, Peer, freshRoom, keyPairs } from './support/peer.mjs';

const MAX_PAYLOAD = 1000000;
const polling = MODES.find((m) => m.name === 'polling');

// One raw request on a fresh connection; `chunked` sends the body in pieces
// without a Content-Length.
function rawRequest(relay, { method = 'GET', query, body, chunked = false }) {
  return new Promise((resolve, reject) => {
    const headers = { 'content-type': 'text/plain;charset=UTF-8' };
    if (body !== undefined && !chunked) headers['content-length'] = Buffer.byteLength(body);
    const req = http.request(
      {
        host: relay.host,
        port: relay.port,
        method,
        path: `/socket.io/?${new URLSearchParams(query)}`,
        headers,
        agent: false,
      },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          data += c;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) {
      if (chunked) for (let i = 0; i < body.length; i += 65536) req.write(body.slice(i, i + 65536));
      else req.write(body);
    }
    req.end();
  });
}

const engine = (sid) => ({ EIO: '4', transport: 'polling', ...(sid ? { sid } : {}) });

async function openSession(relay) {
  const res = await rawRequest(relay, { query: engine() });
  assert.equal(res.status, 200);
  return JSON.parse(res.body.slice(1)).sid;
}

// A polling body of exactly `bytes` bytes: CONNECT, then one event that
// fills the rest (the relay ignores its name).
const bodyOfSize = (bytes) => {
  const head = '40\x1e42["filler","';
  const tail = '"]';
  return head + 'x'.repeat(bytes - head.length - tail.length) + tail;
};

let relay;
before(async () => {
  relay = await startRelay({ args: ['--max-payload', String(MAX_PAYLOAD)] });
});
after(async () => {
  const { code } = await relay.stop();
  assert.equal(code, 0);
});

describe('polling POST bodies', () => {
  const framings = [
    { name: 'Content-Length', chunked: false },
    { name: 'chunked', chunked: true },
  ];

  for (const { name, chunked } of framings) {
    test(`a body of exactly the limit is taken (${name})`, async () => {
      const sid = await openSession(relay);
      const res = await rawRequest(relay, {
        method: 'POST',
        query: engine(sid),
        body: bodyOfSize(MAX_PAYLOAD),
        chunked,
      });
      assert.deepEqual([res.status, res.body], [200, 'ok']);
      // The session lives on and answers the CONNECT it carried.
      const get = await rawRequest(relay, { query: engine(sid) });
      assert.equal(get.status, 200);
      assert.match(get.body, /^40\{"sid":/);
    });

    test(`a body one byte over the limit is 413 and ends the session (${name})`, async () => {
      const sid = await openSession(relay);
      const res = await rawRequest(relay, {
        method: 'POST',
        query: engine(sid),
        body: bodyOfSize(MAX_PAYLOAD + 1),
        chunked,
      });
      assert.equal(res.status, 413);
      const get = await rawRequest(relay, { query: engine(sid) });
      assert.deepEqual([get.status, JSON.parse(get.body).code], [400, 1]);
    });
  }

  test('a 5 MB POST with Content-Length is answered 413 and its session closed', async () => {
    const sid = await openSession(relay);
    const res = await rawRequest(relay, { method: 'POST', query: engine(sid), body: bodyOfSize(5 * 1024 * 1024) });
    assert.equal(res.status, 413);
    const get = await rawRequest(relay, { query: engine(sid) });
    assert.deepEqual([get.status, JSON.parse(get.body).code], [400, 1]);
    // The relay keeps serving everyone else.
    assert.equal((await rawRequest(relay, { query: engine() })).status, 200);
  });
});

test('six maximum-size messages sent back to back over polling all reach the room', async () => {
  const keys = await keyPairs(2);
  const sender = await Peer.connect(relay.url, polling, keys[0]);
  const reader = await Peer.connect(relay.url, polling, keys[1]);
  try {
    const room = freshRoom('burst');
    await sender.join(room);
    await reader.join(room);
    await sender.next('user_joined');
    // The largest ciphertext the relay takes: a 4000-unit text of 3-byte
    // characters plus the GCM tag. Six of them batch into one POST far over 64 KiB.
    const sent = Array.from({ length: 6 }, () => ({
      encrypted_content: randomBytes(4000 * 3 + 16).toString('base64'),
      iv: randomBytes(12).toString('base64'),
    }));
    for (const message of sent) sender.emit('send_message', message);

    for (const peer of [reader, sender]) {
      const got = [];
      for (let i = 0; i < sent.length; i++) got.push(await peer.next('new_message', { timeout: 10000 }));
      assert.deepEqual(
        got.map((m) => m.encrypted_content),
        sent.map((m) => m.encrypted_content),
      );
    }
    assert.equal(sender.socket.connected, true, 'the sender keeps its connection');
    assert.equal(sender.socket.io.engine.transport.name, 'polling');
  } finally {
    sender.close();
    reader.close();
  }
});
