// The key-value store as the page uses it in the real host: round trips,
// shared handles, the file on disk shortly after a change and at exit. The
// tests use a store of their own; the key file belongs to the client, which
// writes it on its own at start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';

const STORE = 'host-test.json';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForFile(file, predicate = () => true, timeoutMs = 3000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    if (existsSync(file)) {
      const text = readFileSync(file, 'utf8');
      if (predicate(text)) return text;
    }
    if (Date.now() > until) throw new Error(`${file} not as expected within ${timeoutMs} ms`);
    await sleep(10);
  }
}

test('a store round trip from the page, on disk shortly after and again at exit', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());

  const seen = await host.evaluate(async (name) => {
    const h = window.__KELVARIN_HOST__;
    const a = await h.store.load(name);
    const b = await h.store.load(name);
    await a.set('session_key_room-1', { roomId: 'room-1', key: 'AAAA', timestamp: 1 });
    await a.set('note', { text: 'Grüße ✓' });
    return {
      viaOther: await b.get('session_key_room-1'),
      has: await b.has('note'),
      missing: await b.get('absent'),
      keys: (await b.keys()).sort(),
      length: await b.length(),
      removedAbsent: await b.delete('absent'),
    };
  }, STORE);
  assert.deepEqual(seen, {
    viaOther: { roomId: 'room-1', key: 'AAAA', timestamp: 1 },
    has: true,
    missing: null,
    keys: ['note', 'session_key_room-1'],
    length: 2,
    removedAbsent: false,
  });

  const file = join(host.dataDir, STORE);
  const text = await waitForFile(file);
  assert.equal(
    text,
    '{\n  "note": {\n    "text": "Grüße ✓"\n  },\n  "session_key_room-1": {\n    "key": "AAAA",\n' +
      '    "roomId": "room-1",\n    "timestamp": 1\n  }\n}',
  );

  // A change made just before closing is written at exit, not lost.
  await host.evaluate(async (name) => {
    const s = await window.__KELVARIN_HOST__.store.load(name);
    await s.set('last', 'written at exit');
    await s.delete('note');
  }, STORE);
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
  const final = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(final.last, 'written at exit');
  assert.equal(final.note, undefined);
});

test('the store survives a restart and an unreadable file is set aside, not destroyed', async (t) => {
  const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-store-'));
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));
  const dir = join(dataHome, 'com.pellomarsin.kelvarin-desktop');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, STORE), '{"rsa_keypair": {"publicKey": ');  // cut off mid-write

  let host = await startHost({ dataHome });
  const first = await host.evaluate(async (name) => {
    const s = await window.__KELVARIN_HOST__.store.load(name);
    const before = await s.length();
    await s.set('kept', [1, 2, 3]);
    return before;
  }, STORE);
  assert.equal(first, 0);
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
  await host.stop();

  const aside = readdirSync(dir).filter((n) => n.startsWith(`${STORE}.unreadable-`));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(join(dir, aside[0]), 'utf8'), '{"rsa_keypair": {"publicKey": ');

  host = await startHost({ dataHome });
  t.after(() => host.stop());
  const again = await host.evaluate(async (name) => {
    const s = await window.__KELVARIN_HOST__.store.load(name);
    return s.get('kept');
  }, STORE);
  assert.deepEqual(again, [1, 2, 3]);
});

test('store names that could leave the data directory are refused', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  const outcomes = await host.evaluate(async () => {
    const results = [];
    for (const name of ['../escape.json', '/tmp/abs.json', 'a/b.json', '..', '']) {
      results.push(await window.__KELVARIN_HOST__.store.load(name).then(() => 'opened', (e) => e.message));
    }
    return results;
  });
  for (const outcome of outcomes) assert.match(outcome, /^invalid store name/);
});

test('a terminated host still writes what the page stored last', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  await host.evaluate(async (name) => {
    const s = await window.__KELVARIN_HOST__.store.load(name);
    await s.set('before-termination', true);
  }, STORE);
  process.kill(host.pid, 'SIGTERM');  // well within the 100 ms write delay
  assert.equal(await host.waitForExit(), 0);
  assert.equal(JSON.parse(readFileSync(join(host.dataDir, STORE), 'utf8'))['before-termination'], true);
});
