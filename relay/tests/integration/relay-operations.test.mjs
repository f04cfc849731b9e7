// The relay as an operator runs it: flags, health and metrics endpoints, the
// Origin allow-list, and logs that never show what clients sent.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { makeCertificate } from './support/certificate.mjs';
import { MODES, Peer, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';

const bin = process.env.RELAY_BIN;
let keys;
before(async () => {
  keys = await keyPairs(2);
});

test('--help and bad flags', () => {
  const help = spawnSync(bin, ['--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0);
  for (const flag of [
    '--listen',
    '--tls-cert',
    '--tls-key',
    '--allowed-origin',
    '--data-dir',
    '--store',
    '--idle-purge',
  ])
    assert.ok(help.stdout.includes(flag), flag);
  const bad = spawnSync(bin, ['--store', 'postgres'], { encoding: 'utf8' });
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /--store/);
  const tls = spawnSync(bin, ['--tls-cert', '/nonexistent.pem'], { encoding: 'utf8' });
  assert.equal(tls.status, 2);
});

test('a data directory that cannot be used stops the start with a clear message', () => {
  const run = spawnSync(bin, ['--listen', '127.0.0.1:0', '--data-dir', '/proc/version/x'], {
    encoding: 'utf8',
    timeout: 10000,
  });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /data director|cannot/i);
});

test('health and metrics endpoints', async () => {
  const relay = await startRelay();
  try {
    const health = await fetch(`${relay.url}/healthz`);
    assert.equal(health.status, 200);
    await health.text();

    const a = await Peer.connect(relay.url, MODES[0], keys[0]);
    await a.join(freshRoom('metrics'));
    a.emit('send_message', { encrypted_content: 'nope', iv: 'nope' });
    await a.next('error');
    const metrics = await fetch(`${relay.url}/metrics`);
    assert.equal(metrics.status, 200);
    assert.match(metrics.headers.get('content-type'), /^text\/plain/);
    const text = await metrics.text();
    const value = (name) => Number(new RegExp(`^${name.replace(/[{}"]/g, '\\$&')} (\\S+)$`, 'm').exec(text)?.[1]);
    assert.equal(value('kelvarin_relay_connections'), 1, text);
    assert.equal(value('kelvarin_relay_rooms'), 1);
    assert.ok(value('kelvarin_relay_events_relayed_total') >= 1);
    assert.equal(value('kelvarin_relay_events_refused_total{reason="invalid"}'), 1);
    assert.match(text, /^# TYPE kelvarin_relay_events_refused_total counter$/m);
    a.close();
  } finally {
    await relay.stop();
  }
});

test('a room message counts one engine packet per member it reaches, whichever loop serves them', async () => {
  // Spread: the members stay on the loops that accepted them, so the count
  // crosses loops (gathered, they would share one).
  const relay = await startRelay({ args: ['--threads', '3', '--room-loops', 'spread'] });
  try {
    const room = freshRoom('counted');
    const peers = [];
    for (let i = 0; i < 5; i++) {
      const p = await Peer.connect(relay.url, MODES[0], keys[i % keys.length]);
      await p.join(room);
      peers.push(p);
    }
    // Every announcement of a later joiner has arrived before counting starts.
    for (let i = 0; i < peers.length; i++)
      for (let k = i + 1; k < peers.length; k++) await peers[i].next('user_joined');
    const counters = async () => {
      const text = await (await fetch(`${relay.url}/metrics`)).text();
      const value = (name) => Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(text)?.[1]);
      return {
        packets: value('kelvarin_relay_engine_packets_out_total'),
        delivered: value('kelvarin_relay_events_delivered_total'),
      };
    };
    const before = await counters();
    peers[0].emit('send_message', await encryptText(await makeSessionKey(), 'counted once each'));
    for (const p of peers) await p.next('new_message');
    const after = await counters();
    assert.equal(after.delivered - before.delivered, peers.length);
    assert.equal(after.packets - before.packets, peers.length);
    for (const p of peers) p.close();
  } finally {
    await relay.stop();
  }
});

test('only allowed origins may open a WebSocket; polling answers carry CORS for them', async () => {
  const relay = await startRelay({
    args: ['--allowed-origin', 'https://chat.example.org', '--allowed-origin', 'http://localhost:*'],
  });
  try {
    const ws = { name: 'websocket', options: { transports: ['websocket'] }, transport: 'websocket' };
    for (const origin of ['https://chat.example.org', 'http://localhost:5173']) {
      const p = await Peer.connect(relay.url, ws, keys[0], { extraHeaders: { origin } });
      p.close();
    }
    const refused = Peer.connect(relay.url, ws, keys[0], { extraHeaders: { origin: 'https://evil.example' } });
    await assert.rejects(refused);

    const allowed = await fetch(`${relay.url}/socket.io/?EIO=4&transport=polling`, {
      headers: { origin: 'https://chat.example.org' },
    });
    assert.equal(allowed.status, 200);
    assert.equal(allowed.headers.get('access-control-allow-origin'), 'https://chat.example.org');
    await allowed.text();
    const other = await fetch(`${relay.url}/socket.io/?EIO=4&transport=polling`, {
      headers: { origin: 'https://evil.example' },
    });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
    await other.text();
  } finally {
    await relay.stop();
  }
});

test('wrong passwords from one address are limited, whoever sends them', async () => {
  const relay = await startRelay({ args: ['--password-failures', '3', '--password-window', '60'] });
  try {
    const owner = await Peer.connect(relay.url, MODES[0], keys[0]);
    const room = freshRoom('vault');
    await owner.join(room, 'right');
    const guessers = [
      await Peer.connect(relay.url, MODES[0], keys[1]),
      await Peer.connect(relay.url, MODES[1], keys[1]),
    ];
    for (let i = 0; i < 3; ++i) assert.match((await guessers[i % 2].join(room, `guess ${i}`)).error, /Wrong password/);
    for (const g of guessers) assert.match((await g.join(room, 'right')).error, /Too many/);
    assert.deepEqual(await owner.pending(), []);
    for (const p of [owner, ...guessers]) p.close();
  } finally {
    await relay.stop();
  }
});

test('a flood of events is cut to the rate limit, with a notice to the sender only', async () => {
  const relay = await startRelay({ args: ['--event-rate', '2', '--event-burst', '5'] });
  try {
    const [a, b] = [await Peer.connect(relay.url, MODES[0], keys[0]), await Peer.connect(relay.url, MODES[0], keys[1])];
    const room = freshRoom('flood');
    await a.join(room);
    await b.join(room);
    const sealed = await encryptText(await makeSessionKey(), 'flood');
    for (let i = 0; i < 50; ++i) a.emit('send_message', sealed);
    assert.match((await a.next('error')).error, /Too many events/);
    await new Promise((r) => setTimeout(r, 500));
    const delivered = b.received.filter((r) => r.event === 'new_message').length;
    assert.ok(delivered >= 3 && delivered <= 6, `delivered ${delivered}`);
    assert.ok(!b.received.some((r) => r.event === 'error'));
    assert.ok(a.socket.connected, 'the sender stays connected');
    a.close();
    b.close();
  } finally {
    await relay.stop();
  }
});

test('serves https and wss with --tls-cert and --tls-key', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvarin-relay-tls-'));
  try {
    const { cert, key, pem } = makeCertificate(dir);
    const relay = await startRelay({ args: ['--tls-cert', cert, '--tls-key', key] });
    try {
      const url = `https://127.0.0.1:${relay.port}`;
      for (const mode of MODES) {
        const p = await Peer.connect(url, mode, keys[0], { ca: pem, rejectUnauthorized: true });
        assert.equal((await p.join(freshRoom('tls'))).is_first_user, true, mode.name);
        p.close();
      }
      await assert.rejects(fetch(`http://127.0.0.1:${relay.port}/healthz`), 'no plain http next to TLS');
    } finally {
      await relay.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the app origin is allowed by default', async () => {
  const relay = await startRelay();
  try {
    const ws = { name: 'websocket', options: { transports: ['websocket'] }, transport: 'websocket' };
    const p = await Peer.connect(relay.url, ws, keys[0], { extraHeaders: { origin: 'kelvarin://app' } });
    p.close();
  } finally {
    await relay.stop();
  }
});

test('nothing a client sends shows up in the logs', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvarin-relay-logs-'));
  const child = spawn(bin, ['--listen', '127.0.0.1:0', '--data-dir', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let logs = '';
  child.stdout.on('data', (c) => (logs += c));
  const port = await new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      logs += c;
      const m = /listening on [\d.]+:(\d+)/.exec(logs);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error(logs)));
  });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  try {
    const url = `http://127.0.0.1:${port}`;
    const [a, b] = [await Peer.connect(url, MODES[1], keys[0]), await Peer.connect(url, MODES[0], keys[1])];
    const room = freshRoom('secretroom');
    const password = 'pw-that-must-not-leak';
    await a.join(room, password);
    await b.join(room, 'wrong-pw-that-must-not-leak');
    const sealed = await encryptText(await makeSessionKey(), 'text');
    a.emit('send_message', sealed);
    await a.next('new_message');
    a.emit('send_message', { encrypted_content: 'garbage-that-must-not-leak', iv: 'x' });
    await a.next('error');
    a.close();
    b.close();
  } finally {
    child.kill('SIGTERM');
  }
  assert.equal(await exited, 0);
  rmSync(dir, { recursive: true, force: true });
  for (const secret of [
    'must-not-leak',
    'secretroom',
    keys[0].publicKeyText.slice(40, 80),
    keys[1].publicKeyText.slice(40, 80),
  ])
    assert.ok(!logs.includes(secret), `logs show ${secret}:\n${logs}`);
  assert.match(logs, /listening on/);
});
