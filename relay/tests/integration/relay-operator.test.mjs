// The relay under an operator's hand: descriptor exhaustion, connection and
// room limits, reverse proxies and what they say about the client, the
// separate metrics listener, signals (TLS reload, draining stop) and the
// shape of the log.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createPrivateKey } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { io } from 'socket.io-client';

import { spawnListening } from '../../../tests/support/listening-process.mjs';
import { ioBackendArgs, startRelay } from '../../../tests/support/relay.mjs';
import { makeCertificate } from './support/certificate.mjs';
import { MODES, Peer, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';

const bin = process.env.RELAY_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let keys;
before(async () => {
  keys = await keyPairs(2);
});

// Waits until the relay's log has a line matching `pattern` after `from`
// characters; resolves with the match.
async function logged(relay, pattern, { from = 0, timeoutMs = 5000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const m = pattern.exec(relay.stderr().slice(from));
    if (m) return m;
    if (Date.now() > deadline) throw new Error(`no log line ${pattern} in:\n${relay.stderr().slice(from)}`);
    await sleep(20);
  }
}

async function metric(url, name) {
  const text = await (await fetch(`${url}/metrics`)).text();
  const m = new RegExp(`^${name.replace(/[{}"]/g, '\\$&')} (\\S+)$`, 'm').exec(text);
  assert.ok(m, `${name} missing from:\n${text}`);
  return Number(m[1]);
}

// A Socket.IO client over polling, by hand: the handshake and CONNECT, each
// request on a connection of its own made by `connect` (so a test can put a
// PROXY header or a local address on it). Resolves once CONNECT was taken.
async function rawPollingClient(port, connect, headers = {}) {
  const send = (method, path, body) =>
    new Promise((resolve, reject) => {
      // No agent: with one, createConnection would be passed over.
      const req = http.request(
        {
          host: '127.0.0.1',
          port,
          method,
          path,
          headers: { connection: 'close', ...headers },
          createConnection: connect,
        },
        (res) => {
          let data = '';
          res.on('data', (c) => {
            data += c;
          });
          res.on('end', () => resolve({ status: res.statusCode, body: data }));
        },
      );
      req.on('error', reject);
      if (body) req.write(body);
      req.end();
    });
  const open = await send('GET', '/socket.io/?EIO=4&transport=polling');
  assert.equal(open.status, 200, open.body);
  const { sid } = JSON.parse(open.body.slice(1));
  const answer = await send('POST', `/socket.io/?EIO=4&transport=polling&sid=${sid}`, '40');
  assert.equal(answer.body, 'ok');
  return sid;
}

describe('descriptors and connection limits', () => {
  // Sanitizer runtimes need descriptors of their own (UBSan checks a vtable's
  // memory through a pipe), so with none left they report faults that are not.
  const exhaustion = process.env.KELVARIN_SANITIZED ? { skip: 'sanitizers need descriptors themselves' } : {};
  test(
    'out of descriptors, the relay keeps serving its clients, counts the failures and logs them once',
    exhaustion,
    async () => {
      // Fifteen loops and a hard limit of 64: the loops take most descriptors,
      // and a few connections exhaust the rest, on loops that have not served
      // one before.
      const relay = await spawnListening(
        'relay',
        'prlimit',
        ['--nofile=64:64', bin, '--listen', '127.0.0.1:0', '--store', 'memory', '--threads', '15', ...ioBackendArgs()],
        { echoOutput: false },
      );
      const sockets = [];
      try {
        const [a, b] = [
          await Peer.connect(relay.url, MODES[0], keys[0]),
          await Peer.connect(relay.url, MODES[0], keys[1]),
        ];
        const room = freshRoom('fds');
        await a.join(room);
        await b.join(room);
        // Idle TCP connections, each holding a descriptor until the relay gives up.
        for (let i = 0; i < 120; ++i) {
          const s = net.connect(relay.port, relay.host);
          s.on('error', () => {});
          sockets.push(s);
        }
        await logged(relay, /cannot accept connections: Too many open files/);
        // Clients already connected need no new descriptor to chat.
        a.emit('send_message', await encryptText(await makeSessionKey(), 'still here'));
        await b.next('new_message');
        await sleep(300);
        assert.equal(relay.process.exitCode, null, 'the relay is still running');
        for (const s of sockets) s.destroy();
        // Descriptors free again: new clients get in, the failures show in the metrics.
        const c = await Peer.connect(relay.url, MODES[1], keys[0]);
        assert.ok((await metric(relay.url, 'kelvarin_relay_accept_failures_total')) > 0);
        const notices = relay.stderr().match(/cannot accept connections/g).length;
        assert.ok(notices <= 2, `one notice per interval, not per failure (${notices})`);
        for (const p of [a, b, c]) p.close();
      } finally {
        for (const s of sockets) s.destroy();
        const { code } = await relay.stop();
        assert.equal(code, 0, relay.stderr());
      }
    },
  );

  test('the soft open-file limit is raised to the hard one, and said so', async () => {
    const relay = await spawnListening('relay', 'prlimit', [
      '--nofile=100:4096',
      bin,
      '--listen',
      '127.0.0.1:0',
      '--store',
      'memory',
      '--threads',
      '1',
    ]);
    try {
      await logged(relay, /open-file limit raised from 100 to 4096/);
    } finally {
      await relay.stop();
    }
  });

  test('--max-connections refuses clients beyond it with 503, and admits them once there is room', async () => {
    const relay = await startRelay({ args: ['--max-connections', '2'] });
    try {
      const a = await Peer.connect(relay.url, MODES[0], keys[0]);
      const b = await Peer.connect(relay.url, MODES[1], keys[1]);
      const res = await fetch(`${relay.url}/socket.io/?EIO=4&transport=polling`);
      assert.equal(res.status, 503);
      assert.match(await res.text(), /Too many connections/);
      for (const mode of MODES.slice(0, 2)) {
        const socket = io(relay.url, { ...mode.options, forceNew: true, reconnection: false });
        const error = await new Promise((resolve) => socket.once('connect_error', resolve));
        assert.ok(error, mode.name);
        socket.close();
      }
      await logged(relay, /warning: connection limit of 2 reached/);
      assert.ok((await metric(relay.url, 'kelvarin_relay_connections_refused_total')) >= 2);
      b.close();
      await sleep(200);
      const c = await Peer.connect(relay.url, MODES[0], keys[1]);
      for (const p of [a, c]) p.close();
    } finally {
      await relay.stop();
    }
  });
});

describe('room creation limits', () => {
  const cases = [
    { name: 'per client address', args: ['--room-creations', '2'], error: /Too many new rooms/, limit: 'per_address' },
    { name: 'in total', args: ['--max-rooms', '2'], error: /cannot hold more rooms/, limit: 'total' },
  ];
  for (const { name, args, error, limit } of cases) {
    test(`new rooms beyond the limit ${name} are refused; existing rooms still admit`, async () => {
      const relay = await startRelay({ args });
      try {
        const [a, b] = [
          await Peer.connect(relay.url, MODES[0], keys[0]),
          await Peer.connect(relay.url, MODES[1], keys[1]),
        ];
        const rooms = [freshRoom('lim'), freshRoom('lim')];
        for (const room of rooms) assert.equal((await a.join(room)).is_first_user, true);
        const refused = await b.join(freshRoom('lim'));
        assert.match(refused.error, error);
        assert.equal((await b.join(rooms[0])).is_first_user, false, 'joining an existing room creates nothing');
        assert.equal(await metric(relay.url, `kelvarin_relay_rooms_refused_total{limit="${limit}"}`), 1);
        assert.equal(await metric(relay.url, 'kelvarin_relay_events_refused_total{reason="room_limit"}'), 1);
        for (const p of [a, b]) p.close();
      } finally {
        await relay.stop();
      }
    });
  }
});

describe('behind a reverse proxy', () => {
  // What the relay takes for the client's address, by the debug line of its connect.
  async function connectedFrom(relay, extraHeaders) {
    const from = relay.stderr().length;
    const p = await Peer.connect(relay.url, MODES[0], keys[0], { extraHeaders });
    const [, address] = await logged(relay, /client connected from (\S+)/, { from });
    p.close();
    return address;
  }

  test('X-Forwarded-For is believed from a trusted proxy only, read from its last untrusted entry', async () => {
    const trusted = await startRelay({ args: ['--trusted-proxy', '127.0.0.0/8', '--log-level', 'debug'] });
    const untrusted = await startRelay({
      args: ['--trusted-proxy', '10.0.0.0/8', '--trusted-proxy', '::1', '--log-level', 'debug'],
    });
    try {
      const cases = [
        [undefined, '127.0.0.1', '127.0.0.1'],
        ['198.51.100.7', '198.51.100.7', '127.0.0.1'],
        ['6.6.6.6, 198.51.100.7', '198.51.100.7', '127.0.0.1'], // the left part is the client's own claim
        ['198.51.100.7, 127.0.0.9', '198.51.100.7', '127.0.0.1'], // a trusted hop is passed over
        ['2001:db8::1', '2001:db8::1', '127.0.0.1'],
        ['not-an-address', '127.0.0.1', '127.0.0.1'],
      ];
      for (const [header, viaTrusted, viaUntrusted] of cases) {
        const headers = header ? { 'x-forwarded-for': header } : {};
        assert.equal(await connectedFrom(trusted, headers), viaTrusted, `trusted proxy, ${header}`);
        assert.equal(await connectedFrom(untrusted, headers), viaUntrusted, `untrusted peer, ${header}`);
      }
    } finally {
      await trusted.stop();
      await untrusted.stop();
    }
  });

  test('the password-failure limit counts the forwarded client, not the proxy', async () => {
    const relay = await startRelay({ args: ['--trusted-proxy', '127.0.0.1', '--password-failures', '2'] });
    try {
      const owner = await Peer.connect(relay.url, MODES[0], keys[0]);
      const room = freshRoom('proxied');
      await owner.join(room, 'right');
      const via = (address) =>
        Peer.connect(relay.url, MODES[0], keys[1], { extraHeaders: { 'x-forwarded-for': address } });
      const guesser = await via('203.0.113.5');
      for (let i = 0; i < 2; ++i) assert.match((await guesser.join(room, `guess ${i}`)).error, /Wrong password/);
      assert.match((await guesser.join(room, 'right')).error, /Too many/);
      const other = await via('203.0.113.6');
      assert.equal((await other.join(room, 'right')).error, undefined, 'another client behind the same proxy gets in');
      await logged(relay, /info: too many wrong room passwords from 203\.0\.113\.5/);
      for (const p of [owner, guesser, other]) p.close();
    } finally {
      await relay.stop();
    }
  });

  test('a PROXY header (v1 or v2) names the client from a trusted proxy; other peers send none', async () => {
    const relay = await startRelay({
      args: [
        '--trusted-proxy',
        '127.0.0.1',
        '--proxy-protocol',
        '--log-level',
        'debug',
        // Its hand-made clients never poll again; the stop need not wait for them long.
        '--drain-seconds',
        '1',
      ],
    });
    const v2 = (src) => {
      const head = Buffer.from('0d0a0d0a000d0a515549540a', 'hex');
      const addresses = Buffer.alloc(36);
      Buffer.from(
        src
          .split(':')
          .map((h) => h.padStart(4, '0'))
          .join(''),
        'hex',
      ).copy(addresses, 0); // full form only
      addresses.writeUInt16BE(50000, 32);
      addresses.writeUInt16BE(443, 34);
      return Buffer.concat([head, Buffer.from([0x21, 0x21, 0, 36]), addresses]);
    };
    const withHeader =
      (header, localAddress = '127.0.0.1') =>
      () => {
        const s = net.connect({ host: '127.0.0.1', port: relay.port, localAddress });
        if (header) s.write(header);
        return s;
      };
    try {
      const cases = [
        ['v1', withHeader('PROXY TCP4 192.0.2.9 127.0.0.1 5555 80\r\n'), '192.0.2.9'],
        ['v2', withHeader(v2('2001:0db8:0000:0000:0000:0000:0000:0002')), '2001:db8::2'],
        ['v1 health check', withHeader('PROXY UNKNOWN\r\n'), '127.0.0.1'],
        ['untrusted peer, no header', withHeader(null, '127.0.0.2'), '127.0.0.2'],
      ];
      for (const [name, connect, address] of cases) {
        const from = relay.stderr().length;
        await rawPollingClient(relay.port, connect);
        assert.equal((await logged(relay, /client connected from (\S+)/, { from }))[1], address, name);
      }
      // A header split over two segments is waited for, and what follows it is the request.
      const split = net.connect({ host: '127.0.0.1', port: relay.port });
      let answer = '';
      split.on('data', (c) => {
        answer += c;
      });
      const ended = new Promise((resolve) => split.once('close', resolve));
      split.write('PROXY TCP4 192.0.2');
      await sleep(60);
      split.end(
        '.9 127.0.0.1 5555 80\r\nGET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
      );
      await ended;
      assert.match(answer, /^HTTP\/1\.1 200 [^]*\r\n\r\n0\{"sid"|^HTTP\/1\.1 200 [^]*"sid":/);
      // From a trusted proxy the header is required: plain HTTP is not taken for one.
      await assert.rejects(rawPollingClient(relay.port, withHeader(null)));
      await assert.rejects(rawPollingClient(relay.port, withHeader('PROXY TCP4 nonsense\r\n')));
    } finally {
      await relay.stop();
    }
  });

  test('--metrics-listen moves /metrics and /healthz off the client port', async () => {
    const relay = await startRelay({ args: ['--metrics-listen', '127.0.0.1:0'] });
    try {
      const [, port] = await logged(relay, /metrics and health on 127\.0\.0\.1:(\d+)/);
      for (const path of ['/metrics', '/healthz']) {
        assert.equal((await fetch(`${relay.url}${path}`)).status, 404, `${path} on the client port`);
        const res = await fetch(`http://127.0.0.1:${port}${path}`);
        assert.equal(res.status, 200, path);
        await res.text();
      }
      const metrics = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
      assert.match(metrics, /^kelvarin_relay_connections 0$/m);
      // The backend chosen at start, the one the suite asked for if it did.
      const backend = /^kelvarin_relay_io_backend\{backend="(io_uring|epoll)"\} 1$/m.exec(metrics);
      assert.ok(backend, metrics);
      if (process.env.KELVARIN_IO_BACKEND) assert.equal(backend[1], process.env.KELVARIN_IO_BACKEND);
      assert.match(relay.stderr(), new RegExp(`threads, writing with ${backend[1]}`));
      const p = await Peer.connect(relay.url, MODES[1], keys[0]);
      p.close();
    } finally {
      const { code } = await relay.stop();
      assert.equal(code, 0);
    }
  });
});

describe('signals', () => {
  let dir;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), 'kelvarin-relay-signals-'));
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  const makePair = (name) =>
    makeCertificate(dir, { certFile: `${name}.crt`, keyFile: `${name}.key`, commonName: name });

  // A copy of the key file behind a passphrase.
  const encryptedKey = (keyFile) => {
    const file = `${keyFile}.encrypted`;
    const pem = createPrivateKey(readFileSync(keyFile)).export({
      type: 'pkcs8',
      format: 'pem',
      cipher: 'aes-256-cbc',
      passphrase: 'not given to the relay',
    });
    writeFileSync(file, pem);
    return file;
  };

  // The certificate a new TLS connection is served.
  function servedFingerprint(port) {
    return new Promise((resolve, reject) => {
      const s = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
        resolve(s.getPeerX509Certificate().fingerprint256);
        s.destroy();
      });
      s.on('error', reject);
    });
  }

  test('SIGHUP serves a changed certificate to new connections, and keeps the old pair when the new one is bad', async () => {
    const [first, second] = [makePair('first'), makePair('second')];
    const cert = join(dir, 'live.crt');
    const key = join(dir, 'live.key');
    copyFileSync(first.cert, cert);
    copyFileSync(first.key, key);
    const relay = await startRelay({ args: ['--tls-cert', cert, '--tls-key', key, '--drain-seconds', '1'] });
    try {
      const url = `https://127.0.0.1:${relay.port}`;
      assert.equal(await servedFingerprint(relay.port), first.fingerprint);
      const old = await Peer.connect(url, MODES[0], keys[0], { rejectUnauthorized: false });
      const room = freshRoom('reload');
      await old.join(room);

      copyFileSync(second.cert, cert);
      copyFileSync(second.key, key);
      let from = relay.stderr().length;
      relay.process.kill('SIGHUP');
      await logged(relay, /info: SIGHUP: new connections use the TLS certificate and key read again/, { from });
      assert.equal(await servedFingerprint(relay.port), second.fingerprint);
      const fresh = await Peer.connect(url, MODES[1], keys[1], { rejectUnauthorized: false });
      await fresh.join(room);
      old.emit('send_message', await encryptText(await makeSessionKey(), 'across the reload'));
      await fresh.next('new_message');

      // A key that does not belong to the certificate: logged by name, the pair in use stays.
      copyFileSync(first.key, key);
      from = relay.stderr().length;
      relay.process.kill('SIGHUP');
      const [line] = await logged(relay, /error: SIGHUP: cannot reload TLS.*$/m, { from });
      assert.ok(line.includes(key) && /does not match/.test(line), line);
      assert.equal(await servedFingerprint(relay.port), second.fingerprint);
      writeFileSync(cert, 'not a certificate');
      from = relay.stderr().length;
      relay.process.kill('SIGHUP');
      assert.ok((await logged(relay, /error: SIGHUP: cannot reload TLS.*$/m, { from }))[0].includes(cert));
      assert.equal(await servedFingerprint(relay.port), second.fingerprint);
      for (const p of [old, fresh]) p.close();
    } finally {
      const { code } = await relay.stop();
      assert.equal(code, 0, 'SIGHUP did not end the relay');
    }
  });

  test('a TLS file that cannot be used stops the start with its name and the cause', () => {
    const pair = makePair('start');
    const cases = [
      [
        [pair.cert, join(dir, 'missing.key')],
        /cannot serve TLS: TLS key \S*missing\.key: cannot read it: No such file/,
      ],
      // OpenSSL's own words for these were "PEM lib".
      [[pair.key, pair.key], /cannot serve TLS: TLS certificate \S*start\.key: not a PEM certificate$/m],
      [[pair.cert, pair.cert], /cannot serve TLS: TLS key \S*start\.crt: not a PEM private key$/m],
      [[dir, pair.key], /cannot serve TLS: TLS certificate \S+: not a file$/m],
      [[pair.cert, makePair('other').key], /does not match the certificate/],
      // OpenSSL would ask for the passphrase on the terminal (where the start,
      // or a SIGHUP's reload, then waits) and write its prompt into the log.
      [[pair.cert, encryptedKey(pair.key)], /TLS key \S*\.encrypted: it is encrypted with a passphrase/],
    ];
    for (const [[cert, key], message] of cases) {
      const run = spawnSync(
        bin,
        ['--listen', '127.0.0.1:0', '--store', 'memory', '--tls-cert', cert, '--tls-key', key],
        { encoding: 'utf8', timeout: 10000 },
      );
      assert.equal(run.status, 1, run.stderr);
      assert.match(run.stderr, message);
      assert.doesNotMatch(run.stderr, /pass phrase/, 'no prompt in the log');
    }
  });

  test('a start step that cannot go on says why, exits with its status and serves nothing', async () => {
    const taken = net.createServer();
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    const port = taken.address().port;
    const notADirectory = join(dir, 'not-a-directory');
    writeFileSync(notADirectory, 'a file');
    const tlsPair = makePair('io-backend');
    try {
      const cases = [
        [
          ['--store', 'memory', '--listen', `127.0.0.1:${port}`],
          1,
          new RegExp(`error: cannot listen on 127\\.0\\.0\\.1:${port}: `),
        ],
        [
          ['--store', 'memory', '--listen', '127.0.0.1:0', '--metrics-listen', `127.0.0.1:${port}`],
          1,
          new RegExp(`error: cannot listen for metrics on 127\\.0\\.0\\.1:${port}: `),
        ],
        [
          // TLS connections write through Asio: io_uring cannot be had with them.
          [
            '--store',
            'memory',
            '--listen',
            '127.0.0.1:0',
            '--io-backend',
            'io_uring',
            '--tls-cert',
            tlsPair.cert,
            '--tls-key',
            tlsPair.key,
          ],
          1,
          /error: --io-backend io_uring: io_uring cannot be used: TLS connections write through Asio/,
        ],
        [
          ['--store', 'sqlite', '--listen', '127.0.0.1:0', '--data-dir', notADirectory],
          1,
          /error: cannot open the store: /,
        ],
        [
          ['--store', 'redis', '--listen', '127.0.0.1:0', '--redis-password-file', join(dir, 'no-such-password')],
          2,
          /error: cannot read the Redis password file \S*no-such-password/,
        ],
      ];
      for (const [args, status, message] of cases) {
        const run = spawnSync(bin, args, { encoding: 'utf8', timeout: 10000 });
        assert.equal(run.status, status, `${args.join(' ')}: ${run.stderr}`);
        assert.match(run.stderr, message);
        assert.doesNotMatch(run.stderr, /listening on/);
      }
    } finally {
      taken.close();
    }
  });

  test('a flag value the relay cannot use as meant is refused with status 2, naming the flag', () => {
    const loopback = ['--listen', '127.0.0.1:0'];
    const cases = [
      // Started a relay with no event rate limit or no wrong-password
      // lockout, and said nothing.
      [[...loopback, '--event-rate', 'nan'], /--event-rate must be a number >= 0/],
      [[...loopback, '--event-burst', 'inf'], /--event-burst a number >= 1/],
      [[...loopback, '--password-window', '10000000000'], /--password-window must be from 1 to \d+/],
      // Failed at the bind instead, with status 1 and "Invalid argument".
      [['--listen', 'localhost:0'], /--listen localhost:0: HOST must be an IP address/],
    ];
    for (const [args, message] of cases) {
      const run = spawnSync(bin, ['--store', 'memory', ...args], { encoding: 'utf8', timeout: 3000 });
      assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
      assert.match(run.stderr, message);
      assert.doesNotMatch(run.stderr, /listening on/);
    }
  });

  test('one relay per data directory: a second one on it is refused, naming the first, until the first has gone', async () => {
    const dataDir = join(dir, 'one-relay');
    const first = await startRelay({ store: 'sqlite', dataDir });
    try {
      const second = spawnSync(bin, ['--listen', '127.0.0.1:0', '--store', 'sqlite', '--data-dir', dataDir], {
        encoding: 'utf8',
        timeout: 10000,
      });
      assert.equal(second.status, 1, second.stderr);
      assert.match(
        second.stderr,
        new RegExp(
          `error: cannot open the store: another relay \\(PID ${first.process.pid}\\) uses the data directory `,
        ),
      );
      assert.doesNotMatch(second.stderr, /listening on/);
      // The first serves on.
      assert.equal((await fetch(`${first.url}/healthz`)).status, 200);
    } finally {
      // A crash too frees the directory: the lock goes with the process.
      await first.stop('SIGKILL');
    }
    const next = await startRelay({ store: 'sqlite', dataDir });
    await next.stop();
  });

  test('SIGTERM tells every client to leave with a Socket.IO disconnect, then stops cleanly', async () => {
    const relay = await startRelay({ store: 'sqlite', args: ['--drain-seconds', '3'] });
    const peers = [];
    try {
      for (const [i, mode] of MODES.entries()) peers.push(await Peer.connect(relay.url, mode, keys[i % 2]));
      const room = freshRoom('drain');
      for (const p of peers) await p.join(room);
      const reasons = peers.map((p) => new Promise((resolve) => p.socket.once('disconnect', resolve)));
      const started = Date.now();
      relay.process.kill('SIGTERM');
      assert.deepEqual(
        await Promise.all(reasons),
        MODES.map(() => 'io server disconnect'),
      );
      const { code } = await relay.exited;
      assert.equal(code, 0, relay.stderr());
      assert.ok(Date.now() - started < 3000, 'clients that leave do not wait out the drain time');
      assert.match(relay.stderr(), /info: stopping on SIGTERM: telling 3 clients to leave, closing in at most 3 s/);
    } finally {
      for (const p of peers) p.close();
      await relay.stop();
    }
  });
});

describe('logs', () => {
  const TEXT_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z kelvarin-relay (debug|info|warning|error): \S/;

  for (const format of ['text', 'json']) {
    test(`every line has a time stamp, a level and the prefix, and no secret (${format})`, async () => {
      const relay = await startRelay({
        store: 'sqlite',
        args: ['--log-level', 'debug', '--log-format', format, '--password-failures', '1'],
      });
      const room = freshRoom('secretroom');
      try {
        const [a, b] = [
          await Peer.connect(relay.url, MODES[1], keys[0]),
          await Peer.connect(relay.url, MODES[0], keys[1]),
        ];
        await a.join(room, 'pw-that-must-not-leak');
        await b.join(room, 'wrong-pw-that-must-not-leak');
        a.emit('send_message', await encryptText(await makeSessionKey(), 'text-that-must-not-leak'));
        await a.next('new_message');
        a.emit('send_message', { encrypted_content: 'garbage-that-must-not-leak', iv: 'x' });
        await a.next('error');
        for (const p of [a, b]) p.close();
        await logged(relay, /client from \S+ disconnected/);
      } finally {
        const { code } = await relay.stop();
        assert.equal(code, 0);
      }
      const lines = relay.stderr().trimEnd().split('\n');
      const levels = new Set();
      for (const line of lines) {
        if (format === 'text') {
          const m = TEXT_LINE.exec(line);
          assert.ok(m, `line shape: ${line}`);
          levels.add(m[1]);
        } else {
          const entry = JSON.parse(line);
          assert.match(entry.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, line);
          assert.equal(entry.logger, 'kelvarin-relay');
          assert.equal(typeof entry.msg, 'string');
          levels.add(entry.level);
        }
      }
      assert.deepEqual([...levels].sort(), ['debug', 'info'], 'connections at debug, the lockout and start at info');
      const all = lines.join('\n');
      assert.match(all, /client connected from 127\.0\.0\.1/);
      for (const secret of [
        'must-not-leak',
        'secretroom',
        keys[0].publicKeyText.slice(40, 80),
        keys[1].publicKeyText.slice(40, 80),
      ])
        assert.ok(!all.includes(secret), `logs show ${secret}:\n${all}`);
    });
  }

  test('a refused Origin is counted and logged by client address, without the Origin itself', async () => {
    const relay = await startRelay({ args: ['--trusted-proxy', '127.0.0.1'] });
    try {
      for (let i = 0; i < 3; ++i) {
        const res = await fetch(`${relay.url}/socket.io/?EIO=4&transport=polling`, {
          headers: { origin: 'https://origin-that-must-not-leak.example', 'x-forwarded-for': '198.51.100.20' },
        });
        assert.equal(res.status, 403);
        await res.text();
      }
      await logged(
        relay,
        /info: refused a browser request from 198\.51\.100\.20: its Origin is not allowed \(1 refusal\)/,
      );
      assert.equal(await metric(relay.url, 'kelvarin_relay_origins_refused_total'), 3);
      assert.equal(relay.stderr().match(/Origin is not allowed/g).length, 1, 'one line for the burst');
      assert.ok(!relay.stderr().includes('must-not-leak'));
    } finally {
      await relay.stop();
    }
  });

  test('--log-level warning leaves out connections and start-up chatter', async () => {
    const relay = await startRelay({ args: ['--log-level', 'warning'] });
    try {
      const p = await Peer.connect(relay.url, MODES[0], keys[0]);
      p.close();
      await sleep(200);
    } finally {
      await relay.stop();
    }
    // The listening line is the one exception: it is how a supervisor learns the port.
    assert.deepEqual(
      relay
        .stderr()
        .trimEnd()
        .split('\n')
        .filter((l) => !/listening on/.test(l)),
      [],
    );
  });
});
