// keyStorage outside the desktop host: everything lives in memory for the
// life of the page, and a bridge that appears after load is never used.
import { describe, test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createKeyStorage } from '../../src/keys/key-storage.js';
import { withConsole, createFakeHost, bytesOfBase64, base64OfBytes } from './keys-support.mjs';

const keyStorage = createKeyStorage({ host: null, log: console });

const subtle = globalThis.crypto.subtle;
const RSA = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
const rsaPair = () => subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
const aesKey = (extractable = true) =>
  subtle.generateKey({ name: 'AES-GCM', length: 256 }, extractable, ['encrypt', 'decrypt']);
const rawOf = async (key) => new Uint8Array(await subtle.exportKey('raw', key));
const spkiOf = async (key) => base64OfBytes(new Uint8Array(await subtle.exportKey('spki', key)));
const lineTexts = (lines) => lines.map((l) => `${l.level} ${l.text}`);

beforeEach(() => {
  keyStorage._memoryKeys = null;
  keyStorage._sessionKeys.clear();
});

describe('key pair in memory', () => {
  test('stored pair comes back with the public half extractable and the private half not', async () => {
    const pair = await rsaPair();
    const stored = await withConsole(() => keyStorage.storeKeyPair(pair));
    assert.equal(stored.value, false);
    assert.deepEqual(lineTexts(stored.lines), ['log RSA keypair stored in memory (no persistent storage)']);

    const record = keyStorage._memoryKeys;
    assert.deepEqual(Object.keys(record), ['privateKey', 'publicKey', 'timestamp']);
    assert.equal(record.publicKey.kty, 'RSA');
    assert.equal(record.publicKey.alg, 'RSA-OAEP-256');
    assert.ok(Number.isInteger(record.timestamp) && Math.abs(record.timestamp - Date.now()) < 60_000);

    const loaded = await withConsole(() => keyStorage.loadKeyPair());
    assert.deepEqual(lineTexts(loaded.lines), ['log RSA keypair loaded from memory']);
    const { publicKey, privateKey } = loaded.value;
    assert.equal(await spkiOf(publicKey), await spkiOf(pair.publicKey));
    assert.equal(publicKey.extractable, true);
    assert.deepEqual(publicKey.usages, ['encrypt']);
    assert.equal(privateKey.extractable, false);
    assert.deepEqual(privateKey.usages, ['decrypt']);

    // The restored halves still work together.
    const ct = await subtle.encrypt({ name: 'RSA-OAEP' }, publicKey, Uint8Array.of(1, 2, 3));
    assert.deepEqual(
      new Uint8Array(await subtle.decrypt({ name: 'RSA-OAEP' }, privateKey, ct)),
      Uint8Array.of(1, 2, 3),
    );
  });

  test('a restored pair cannot be stored again: the export error reaches the caller, nothing changes', async () => {
    await withConsole(async () => keyStorage.storeKeyPair(await rsaPair()));
    const before = keyStorage._memoryKeys;
    const restored = (await withConsole(() => keyStorage.loadKeyPair())).value;

    const result = await withConsole(() => keyStorage.storeKeyPair(restored));
    assert.ok(result.error, 'storing a non-extractable private key fails');
    assert.notEqual(result.error.name, 'RozidaRuroError', 'the underlying export error, not a wrapped one');
    assert.deepEqual(
      result.lines.map((l) => [l.level, l.text.split(':')[0]]),
      [['error', 'Failed to store keypair']],
    );
    assert.equal(keyStorage._memoryKeys, before);
  });

  test('with nothing stored, or only half a record, there is no pair', async () => {
    const pair = await rsaPair();
    const publicJwk = await subtle.exportKey('jwk', pair.publicKey);
    for (const memory of [null, { publicKey: publicJwk, timestamp: 1 }, { privateKey: publicJwk }]) {
      keyStorage._memoryKeys = memory;
      const result = await withConsole(() => keyStorage.loadKeyPair());
      assert.equal(result.value, null);
      assert.equal(result.lines.at(-1).text, 'No stored keypair found');
    }
  });
});

describe('session keys in memory', () => {
  test('store, load and clear for one room leave other rooms alone', async () => {
    const [k1, k2] = await Promise.all([aesKey(), aesKey()]);
    const stored = await withConsole(async () => [
      await keyStorage.storeSessionKey('r1', k1),
      await keyStorage.storeSessionKey('r2', k2),
    ]);
    assert.deepEqual(stored.value, [false, false]);
    assert.deepEqual(lineTexts(stored.lines), [
      'log 📝 Session key stored in memory for room: r1',
      'log 📝 Session key stored in memory for room: r2',
    ]);
    const record = keyStorage._sessionKeys.get('r1');
    assert.deepEqual(Object.keys(record), ['key', 'roomId', 'timestamp']);
    assert.equal(record.key.length, 44);
    assert.equal(record.roomId, 'r1');

    const loaded = await withConsole(() => keyStorage.loadSessionKey('r1'));
    assert.deepEqual(await rawOf(loaded.value), await rawOf(k1));
    assert.deepEqual(lineTexts(loaded.lines), [
      'log 📝 Session key loaded from memory for room: r1',
      'log ✅ Session key successfully imported for room: r1',
    ]);

    const cleared = await withConsole(() => keyStorage.clearSessionKey('r1'));
    assert.deepEqual(lineTexts(cleared.lines), ['log 🗑️ Session key cleared from memory for room: r1']);
    const gone = await withConsole(() => keyStorage.loadSessionKey('r1'));
    assert.equal(gone.value, null);
    assert.deepEqual(lineTexts(gone.lines), ['log ❌ No stored session key found for room: r1']);
    assert.deepEqual(
      await rawOf(await withConsole(() => keyStorage.loadSessionKey('r2')).then((r) => r.value)),
      await rawOf(k2),
    );

    const again = await withConsole(() => keyStorage.clearSessionKey('never-stored'));
    assert.equal(again.error, undefined);
    assert.deepEqual(again.lines, []);
  });

  test('records are read with the forgiving decoder and only 16- or 32-byte keys import', async () => {
    const b64 = (n) => base64OfBytes(globalThis.crypto.getRandomValues(new Uint8Array(n)));
    const key32 = b64(32);
    const cases = [
      ['16 bytes', { key: b64(16) }, 128],
      ['32 bytes with line breaks', { key: key32.slice(0, 20) + '\r\n' + key32.slice(20) + '\n' }, 256],
      ['32 bytes without padding', { key: key32.replace(/=+$/, '') }, 256],
      ['20 bytes', { key: b64(20) }, 'error'],
      ['24 bytes', { key: b64(24) }, 'error'],
      ['not Base64', { key: 'not*base64' }, 'error'],
      ['not a text', { key: 12345678 }, 'error'],
      ['no key member', { roomId: 'r' }, 'none'],
      ['empty key', { key: '' }, 'none'],
    ];
    for (const [name, record, expected] of cases) {
      keyStorage._sessionKeys.set('r', record);
      const result = await withConsole(() => keyStorage.loadSessionKey('r'));
      const last = result.lines.at(-1);
      if (typeof expected === 'number') {
        assert.equal(result.value.algorithm.length, expected, name);
        assert.equal(result.value.extractable, true, name);
        assert.deepEqual([...result.value.usages].sort(), ['decrypt', 'encrypt'], name);
        if (expected === 256) assert.deepEqual(await rawOf(result.value), bytesOfBase64(key32), name);
      } else {
        assert.equal(result.value, null, name);
        if (expected === 'none') assert.equal(last.text, '❌ No stored session key found for room: r', name);
        else assert.match(last.text, /^❌ Failed to load session key for room r: /, name);
        assert.equal(last.level, expected === 'none' ? 'log' : 'error', name);
      }
    }
  });

  test('a key that cannot be exported fails the store and leaves nothing behind', async () => {
    const result = await withConsole(async () => keyStorage.storeSessionKey('r', await aesKey(false)));
    assert.ok(result.error);
    assert.deepEqual(
      result.lines.map((l) => [l.level, l.text.split(':')[0]]),
      [['error', '❌ Critical error storing session key']],
    );
    assert.equal(keyStorage._sessionKeys.size, 0);
  });
});

test('a store made without the host never uses a bridge that appears later', async () => {
  const fake = createFakeHost();
  globalThis.window = { __KELVARIN_HOST__: fake.host };
  try {
    assert.equal(await keyStorage.initHostStore(), null);
    assert.equal(
      await withConsole(async () => keyStorage.storeSessionKey('late', await aesKey())).then((r) => r.value),
      false,
    );
    assert.deepEqual(fake.calls, []);
  } finally {
    delete globalThis.window;
  }
  assert.equal(await keyStorage.forceSave(), true);
});
