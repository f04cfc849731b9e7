// Protection at rest of the key file in the real host: with a Secret Service
// (gnome-keyring in a private D-Bus session) the secrets never reach the disk
// in clear; without one the file is private to its owner; the page always
// sees the plain records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';

async function keyRecords() {
  const pair = await webcrypto.subtle.generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  );
  const rsa_keypair = {
    publicKey: await webcrypto.subtle.exportKey('jwk', pair.publicKey),
    privateKey: await webcrypto.subtle.exportKey('jwk', pair.privateKey),
    timestamp: Date.now(),
  };
  const session_key_x = { roomId: 'x', key: randomBytes(32).toString('base64'), timestamp: Date.now() };
  return { rsa_keypair, session_key_x };
}

// JSON.stringify sorts nothing, so compare as parsed values.
const sameRecord = (a, b) => assert.deepEqual(JSON.parse(JSON.stringify(a)), JSON.parse(JSON.stringify(b)));

async function storeRecords(host, records) {
  await host.evaluate(async (recs) => {
    const s = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
    for (const [key, value] of Object.entries(recs)) await s.set(key, value);
    await s.save();
  }, records);
}

const readRecords = (host) =>
  host.evaluate(async () => {
    const s = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
    return { rsa_keypair: await s.get('rsa_keypair'), session_key_x: await s.get('session_key_x') };
  });

function assertNoSecretsIn(text, records) {
  const { privateKey } = records.rsa_keypair;
  for (const member of ['d', 'p', 'q', 'dp', 'dq', 'qi']) {
    assert.ok(!text.includes(privateKey[member]), `private key member ${member} is on disk in clear`);
  }
  assert.ok(!text.includes(records.session_key_x.key), 'the session key is on disk in clear');
}

test('with a Secret Service the private key and session keys are sealed on disk', async (t) => {
  const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-protect-'));
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));
  const records = await keyRecords();

  let host = await startHost({ dataHome, secretService: 'keyring' });
  await storeRecords(host, records);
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
  assertNoSecretsIn(readFileSync(join(dataHome, 'com.pellomarsin.kelvarin-desktop', 'kelvarin-keys.json'), 'utf8'), records);

  // The next run of the same user opens them again; the page sees plain records.
  host = await startHost({ dataHome, secretService: 'keyring' });
  t.after(() => host.stop());
  sameRecord(await readRecords(host), records);
});

test('a plain key file from before is read and comes back sealed', async (t) => {
  const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-legacy-'));
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));
  const records = await keyRecords();
  const dir = join(dataHome, 'com.pellomarsin.kelvarin-desktop');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'kelvarin-keys.json'), JSON.stringify(records, null, 2));

  const host = await startHost({ dataHome, secretService: 'keyring' });
  t.after(() => host.stop());
  sameRecord(await readRecords(host), records);
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
  assertNoSecretsIn(readFileSync(host.keyFile, 'utf8'), records);
});

test('without a Secret Service the file stays plain but private to its owner', async (t) => {
  const records = await keyRecords();
  const host = await startHost({ secretService: 'none' });
  t.after(() => host.stop());
  await storeRecords(host, records);
  sameRecord(await readRecords(host), records);
  sameRecord(JSON.parse(readFileSync(host.keyFile, 'utf8')), records);
  assert.equal(statSync(host.keyFile).mode & 0o777, 0o600);
  assert.equal(statSync(host.dataDir).mode & 0o777, 0o700);
});
