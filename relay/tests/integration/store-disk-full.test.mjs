// The SQLite store when the disk under the data directory fills: the real
// relay, its database "full" through a lowered file-size limit (what a full
// disk and systemd's LimitFSIZE= both do to its writes), real clients.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { startRelay } from '../../../tests/support/relay.mjs';
import { MODES, Peer, decryptText, encryptText, freshRoom, keyPairs, makeSessionKey } from './support/peer.mjs';
import { scratchDirs } from './support/scratch.mjs';

const NOT_STORED = 'The message could not be stored and was not sent';
const HISTORY_LIMIT = 256;
const WRITES_FAIL = /store: cannot write to the database/g;
const WRITES_AGAIN = /store: writing to the database again; (\d+) writes were refused meanwhile/g;

let keys;
before(async () => {
  keys = await keyPairs(3);
});
const dataDir = scratchDirs('kelvarin-relay-full-');

// No write of the relay's succeeds from now on, not even one into space a
// file already has (a checkpoint lets the write-ahead log start over at its
// beginning): as on a disk that is full to the last block.
function fillDisk(relay) {
  execFileSync('prlimit', ['--pid', String(relay.process.pid), '--fsize=0:unlimited']);
}
function freeDisk(relay) {
  execFileSync('prlimit', ['--pid', String(relay.process.pid), '--fsize=unlimited:unlimited']);
}

async function health(relay) {
  const answer = await fetch(`${relay.url}/healthz`);
  return { status: answer.status, body: await answer.text() };
}

async function metric(relay, name) {
  const text = await (await fetch(`${relay.url}/metrics`)).text();
  return Number(new RegExp(`^${name.replace(/[{}"]/g, '\\$&')} (\\S+)$`, 'm').exec(text)?.[1]);
}

async function until(what, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Sends `texts` from `sender` at once; resolves with what became of each,
// in order: the `new_message` it came back as, or the `error` it got.
async function sendAll(sender, sessionKey, texts) {
  for (const text of texts) sender.emit('send_message', await encryptText(sessionKey, text));
  const answer = (r) => (r.event === 'new_message' && r.payload.sender_id === sender.userId) || r.event === 'error';
  const outcomes = [];
  for (let i = 0; i < texts.length; i++) {
    await until(`an answer to message ${i + 1} of ${texts.length}`, () => sender.received.some(answer));
    outcomes.push(sender.received.splice(sender.received.findIndex(answer), 1)[0]);
  }
  return outcomes;
}

// A sender and a reader in a new room of their own.
async function twoInARoom(relay, tag) {
  const sessionKey = await makeSessionKey();
  const room = freshRoom(tag);
  const a = await Peer.connect(relay.url, MODES[0], keys[0]);
  const b = await Peer.connect(relay.url, MODES[0], keys[1]);
  await a.join(room);
  await b.join(room);
  await a.next('user_joined');
  return { sessionKey, room, a, b };
}

const texts = (tag, count) => Array.from({ length: count }, (_, i) => `${tag} ${i}`);
const stored = (outcomes) => outcomes.filter((o) => o.event === 'new_message').map((o) => o.payload);
const count = (text, pattern) => [...text.matchAll(pattern)].length;

test('a full disk refuses each message to its sender alone; once there is space again the relay goes on where it was', async () => {
  let relay = await startRelay({ store: 'sqlite', dataDir: dataDir(), args: ['--event-rate', '0'] });
  try {
    const { sessionKey, room, a, b } = await twoInARoom(relay, 'full');

    // Close to the history limit, so the trim after the failure counts too.
    const before = await sendAll(a, sessionKey, texts('before', HISTORY_LIMIT - 6));
    assert.equal(stored(before).length, before.length);
    await until(
      'b has every message',
      () => b.received.filter((r) => r.event === 'new_message').length === before.length,
    );
    b.received.length = 0;

    fillDisk(relay);
    const during = await sendAll(a, sessionKey, texts('refused', 30));
    const fromB = await sendAll(b, sessionKey, ['refused too']);
    for (const outcome of [...during, ...fromB])
      assert.deepEqual(outcome, { event: 'error', payload: { error: NOT_STORED } });
    assert.equal(relay.process.exitCode, null, 'the relay runs on');
    assert.equal(relay.process.signalCode, null, 'no SIGXFSZ');
    assert.deepEqual(await health(relay), { status: 503, body: 'store cannot write\n' });
    assert.equal(await metric(relay, 'kelvarin_relay_events_refused_total{reason="store_error"}'), 31);
    // A new room cannot be stored either; the member of the old one stays.
    const newcomer = await Peer.connect(relay.url, MODES[0], keys[2]);
    assert.ok((await newcomer.join(freshRoom('new'))).error, 'a new room is refused');
    newcomer.close();
    assert.deepEqual(await a.pending(200), [], 'a refused message reaches nobody');
    assert.deepEqual(await b.pending(0), []);

    freeDisk(relay);
    // Without a message meanwhile: health comes back by itself.
    await until('/healthz answers 200 again', async () => (await health(relay)).status === 200);
    const after = await sendAll(b, sessionKey, texts('after', 12));
    assert.equal(stored(after).length, after.length);
    assert.equal(stored(after).at(-1).message_count, HISTORY_LIMIT);

    const delivered = [...stored(before), ...stored(after)];
    const ids = delivered.map((m) => m.id);
    assert.ok(
      ids.every((id, i) => i === 0 || id > ids[i - 1]),
      'ids keep rising across the failure',
    );
    assert.equal(count(relay.stderr(), WRITES_FAIL), 1, 'one line when writes start failing');
    const again = [...relay.stderr().matchAll(WRITES_AGAIN)];
    assert.equal(again.length, 1, 'one line when they succeed again');
    assert.ok(Number(again[0][1]) >= 32, again[0][0]);

    // What a newcomer reads is exactly the newest of what was delivered,
    // also from the database alone after a kill.
    const expected = delivered.slice(-HISTORY_LIMIT);
    const readHistory = async () => {
      const reader = await Peer.connect(relay.url, MODES[0], keys[2]);
      const joined = await reader.join(room);
      reader.close();
      return joined;
    };
    for (const when of ['live', 'after kill -9']) {
      const joined = await readHistory();
      assert.equal(joined.message_count, HISTORY_LIMIT, when);
      assert.deepEqual(
        joined.messages.map((m) => [m.id, m.encrypted_content]),
        expected.map((m) => [m.id, m.encrypted_content]),
        when,
      );
      if (when === 'live') {
        a.close();
        b.close();
        await relay.stop('SIGKILL');
        relay = await startRelay({ store: 'sqlite', dataDir: relay.dataDir });
      }
    }
    assert.equal(await decryptText(sessionKey, expected.at(-1)), 'after 11');
  } finally {
    await relay.stop();
  }
});

test('a disk that fills in the middle of a burst: what was delivered is exactly what is kept', async () => {
  let relay = await startRelay({ store: 'sqlite', dataDir: dataDir(), args: ['--event-rate', '0'] });
  try {
    const { sessionKey, room, a, b } = await twoInARoom(relay, 'filling');
    const before = stored(await sendAll(a, sessionKey, texts('before', 10)));

    // Room for a few more pages of log: the first messages of the burst fit.
    const largest = Math.max(...readdirSync(relay.dataDir).map((f) => statSync(join(relay.dataDir, f)).size));
    execFileSync('prlimit', ['--pid', String(relay.process.pid), `--fsize=${largest + 32 * 1024}:unlimited`]);
    const padding = 'x'.repeat(2000);
    const [fromA, fromB] = await Promise.all([
      sendAll(a, sessionKey, texts(`a ${padding}`, 60)),
      sendAll(b, sessionKey, texts(`b ${padding}`, 60)),
    ]);
    const burst = [...fromA, ...fromB];
    const refused = burst.filter((o) => o.event === 'error');
    assert.ok(refused.length > 0 && refused.length < burst.length, `${refused.length} of ${burst.length} refused`);
    for (const o of refused) assert.deepEqual(o.payload, { error: NOT_STORED });
    // The space left is less than a group needs: the relay's own tries
    // meanwhile must not take a small write that fits for a recovery.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await health(relay)).status, 503);
    assert.equal(count(relay.stderr(), WRITES_AGAIN), 0, 'no recovery told while the disk is still full');
    assert.equal(count(relay.stderr(), WRITES_FAIL), 1);
    freeDisk(relay);

    const delivered = [...before, ...stored(burst)].sort((x, y) => x.id - y.id);
    for (const when of ['live', 'after kill -9']) {
      const reader = await Peer.connect(relay.url, MODES[0], keys[2]);
      const joined = await reader.join(room);
      reader.close();
      assert.deepEqual(
        joined.messages.map((m) => [m.id, m.encrypted_content]),
        delivered.map((m) => [m.id, m.encrypted_content]),
        when,
      );
      if (when === 'live') {
        a.close();
        b.close();
        await relay.stop('SIGKILL');
        relay = await startRelay({ store: 'sqlite', dataDir: relay.dataDir });
      }
    }
  } finally {
    await relay.stop();
  }
});

test('a new room refused on a full disk turns /healthz to 503, and it recovers with no message sent', async () => {
  const relay = await startRelay({ store: 'sqlite', dataDir: dataDir() });
  try {
    const peer = await Peer.connect(relay.url, MODES[0], keys[0]);
    fillDisk(relay);
    assert.ok((await peer.join(freshRoom('new'))).error, 'the room cannot be stored');
    assert.deepEqual(await health(relay), { status: 503, body: 'store cannot write\n' });
    freeDisk(relay);
    await until('/healthz answers 200 again', async () => (await health(relay)).status === 200);
    assert.equal((await peer.join(freshRoom('new'))).error, undefined);
    assert.equal(count(relay.stderr(), WRITES_AGAIN), 1);
    peer.close();
  } finally {
    await relay.stop();
  }
});

// ThreadSanitizer's runtime writes a file of its own before main, which
// the limit kills before the relay can ignore SIGXFSZ.
const sanitizerWritesFirst = Boolean(process.env.TSAN_OPTIONS);

test(
  'a database that cannot be written at start stops the relay with status 1 and says why',
  { skip: sanitizerWritesFirst && 'under ThreadSanitizer' },
  () => {
    const run = spawnSync(
      'prlimit',
      ['--fsize=0', '--', process.env.RELAY_BIN, '--listen', '127.0.0.1:0', '--data-dir', dataDir()],
      { encoding: 'utf8', timeout: 10000 },
    );
    assert.equal(run.signal, null, 'not killed by SIGXFSZ');
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /error: cannot open the store: .*disk I\/O error/);
  },
);
