// Protection at rest of the key file in the real host: with a Secret Service
// (gnome-keyring in a private D-Bus session) the secrets never reach the disk
// in clear; without one the file is private to its owner; the page always
// sees the plain records. The key pair is the one the client itself makes at
// start-up; the session-key record is written through the page's store API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';

const KEY_FILE = 'kelvarin-keys.json';

const sessionRecord = () => ({ roomId: 'x', key: randomBytes(32).toString('base64'), timestamp: Date.now() });

async function rsaRecord() {
  const pair = await webcrypto.subtle.generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  );
  return {
    publicKey: await webcrypto.subtle.exportKey('jwk', pair.publicKey),
    privateKey: await webcrypto.subtle.exportKey('jwk', pair.privateKey),
    timestamp: Date.now(),
  };
}

// Member order is not part of a record's meaning.
const sorted = (v) =>
  Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]))
      : v;
const sameRecord = (a, b) => assert.deepEqual(sorted(a), sorted(b));

// The client's own key pair, once it has stored it.
const clientKeyPair = (host) =>
  host.waitFor(async () => {
    const s = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
    return (await s.get('rsa_keypair')) ?? false;
  }, { timeoutMs: 30000 });

const storeSessionRecord = (host, record) =>
  host.evaluate(async (rec) => {
    const s = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
    await s.set('session_key_x', rec);
    await s.save();
  }, record);

const readRecords = (host) =>
  host.evaluate(async () => {
    const s = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
    return { rsa_keypair: await s.get('rsa_keypair'), session_key_x: await s.get('session_key_x') };
  });

function assertNoSecretsIn(text, { rsa_keypair, session_key_x }) {
  for (const member of ['d', 'p', 'q', 'dp', 'dq', 'qi']) {
    assert.ok(rsa_keypair.privateKey[member], `the page sees the private key's ${member}`);
    assert.ok(!text.includes(rsa_keypair.privateKey[member]), `private key member ${member} is on disk in clear`);
  }
  assert.ok(!text.includes(session_key_x.key), 'the session key is on disk in clear');
}

test('with a Secret Service the private key and session keys are sealed on disk', async (t) => {
  const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-protect-'));
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));

  let host = await startHost({ dataHome, secretService: 'keyring' });
  const records = { rsa_keypair: await clientKeyPair(host), session_key_x: sessionRecord() };
  await storeSessionRecord(host, records.session_key_x);
  const text = readFileSync(host.keyFile, 'utf8');
  assertNoSecretsIn(text, records);
  const disk = JSON.parse(text);
  assert.deepEqual(Object.keys(disk.rsa_keypair.privateKey).sort(), ['protected', 'sealed']);
  assert.deepEqual(Object.keys(disk.session_key_x.key).sort(), ['protected', 'sealed']);
  sameRecord(disk.rsa_keypair.publicKey, records.rsa_keypair.publicKey);  // public parts stay readable
  assert.equal(disk.session_key_x.roomId, 'x');
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
  await host.stop();
  assertNoSecretsIn(readFileSync(join(dataHome, 'com.pellomarsin.kelvarin-desktop', KEY_FILE), 'utf8'), records);

  // The next run of the same user opens them again; the page sees plain records.
  host = await startHost({ dataHome, secretService: 'keyring' });
  t.after(() => host.stop());
  sameRecord(await readRecords(host), records);
});

test('a plain key file from before is read and comes back sealed', async (t) => {
  const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-legacy-'));
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));
  const records = { rsa_keypair: await rsaRecord(), session_key_x: sessionRecord() };
  const dir = join(dataHome, 'com.pellomarsin.kelvarin-desktop');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, KEY_FILE), JSON.stringify(records, null, 2));

  const host = await startHost({ dataHome, secretService: 'keyring' });
  t.after(() => host.stop());
  sameRecord(await readRecords(host), records);
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
  assertNoSecretsIn(readFileSync(host.keyFile, 'utf8'), records);
});

test('without a Secret Service the file stays plain but private to its owner', async (t) => {
  const host = await startHost({ secretService: 'none' });
  t.after(() => host.stop());
  const records = { rsa_keypair: await clientKeyPair(host), session_key_x: sessionRecord() };
  await storeSessionRecord(host, records.session_key_x);
  const disk = JSON.parse(readFileSync(host.keyFile, 'utf8'));
  sameRecord({ rsa_keypair: disk.rsa_keypair, session_key_x: disk.session_key_x }, records);
  assert.equal(statSync(host.keyFile).mode & 0o777, 0o600);
  assert.equal(statSync(host.dataDir).mode & 0o777, 0o700);
});
