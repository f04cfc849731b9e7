// keyStorage inside the desktop host, against an in-test stand-in for the
// bridge's key-value store: the persistent path, its failures and faulty
// records.
import { describe, test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createKeyStorage } from '../../src/keys/key-storage.js';
import { withConsole, createFakeHost, bytesOfBase64, base64OfBytes } from './keys-support.mjs';

const fake = createFakeHost();
// Every record found locked, as the session hears of it.
const lockedRecords = [];
const keyStorage = createKeyStorage({ host: fake.host, log: console, onLocked: (what) => lockedRecords.push(what) });
const probe = await withConsole(() => keyStorage.probe());

const subtle = globalThis.crypto.subtle;
const RSA = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
const rsaPair = () => subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
const aesKey = (bits = 256) => subtle.generateKey({ name: 'AES-GCM', length: bits }, true, ['encrypt', 'decrypt']);
const rawOf = async (key) => new Uint8Array(await subtle.exportKey('raw', key));
const spkiOf = async (key) => base64OfBytes(new Uint8Array(await subtle.exportKey('spki', key)));
const file = () => fake.file('kelvarin-keys.json');
const summary = (lines) => lines.map((l) => `${l.level} ${l.text.split(/:\s/)[0]}`);

let samplePair;
const pair = async () => (samplePair ??= await rsaPair());

beforeEach(() => {
  fake.resetFaults();
  fake.calls.length = 0;
  file().clear();
  keyStorage._memoryKeys = null;
  keyStorage._sessionKeys.clear();
});

test('loading inside the host probes the store service once, without opening anything', async () => {
  assert.deepEqual(
    probe.lines.map((l) => `${l.level} ${l.text}`),
    ['log ✅ Running inside the desktop host with persistent key storage'],
  );
  assert.deepEqual(fake.calls, []);

  // A bridge without the store service: a warning, and every operation uses memory.
  const storage = createKeyStorage({ host: { app: {} }, log: console });
  const bare = await withConsole(() => storage.probe());
  assert.deepEqual(
    bare.lines.map((l) => l.level),
    ['warn'],
  );
  assert.match(bare.lines[0].text, /store is not available/);
  const stored = await withConsole(async () => storage.storeSessionKey('r', await aesKey()));
  assert.equal(stored.value, false);
  assert.deepEqual(summary(stored.lines), ['log 📝 Session key stored in memory for room']);
});

test('the key file is opened by its name inside the host', async () => {
  const handle = await keyStorage.initHostStore();
  assert.ok(handle);
  await handle.set('probe', 1);
  assert.deepEqual([...fake.file('kelvarin-keys.json').keys()], ['probe']);
});

describe('key pair in the key file', () => {
  test('the record holds both halves as exported JSON Web Keys and restores the same identity', async () => {
    const keys = await pair();
    const stored = await withConsole(() => keyStorage.storeKeyPair(keys));
    assert.equal(stored.value, true);
    assert.deepEqual(summary(stored.lines), ['log ✅ RSA keypair stored in persistent store']);
    assert.equal(keyStorage._memoryKeys, null, 'a record written to the file is not also kept in memory');

    const record = file().get('rsa_keypair');
    assert.deepEqual(Object.keys(record), ['privateKey', 'publicKey', 'timestamp']);
    const { publicKey: pub, privateKey: priv } = record;
    assert.deepEqual(
      { kty: pub.kty, e: pub.e, alg: pub.alg, ext: pub.ext, key_ops: pub.key_ops },
      { kty: 'RSA', e: 'AQAB', alg: 'RSA-OAEP-256', ext: true, key_ops: ['encrypt'] },
    );
    assert.deepEqual(priv.key_ops, ['decrypt']);
    for (const member of ['n', 'd', 'p', 'q', 'dp', 'dq', 'qi']) assert.match(priv[member], /^[A-Za-z0-9_-]+$/, member);
    assert.ok(Number.isInteger(record.timestamp));

    const loaded = await withConsole(() => keyStorage.loadKeyPair());
    assert.deepEqual(summary(loaded.lines), ['log ✅ RSA keypair loaded from persistent store']);
    assert.equal(await spkiOf(loaded.value.publicKey), await spkiOf(keys.publicKey));
    assert.equal(loaded.value.privateKey.extractable, false);
  });

  test('faulty records load as no pair, after the right line', async () => {
    const good = await subtle.exportKey('jwk', (await pair()).privateKey);
    const goodPublic = await subtle.exportKey('jwk', (await pair()).publicKey);
    const cases = [
      ['public half only', { publicKey: goodPublic, timestamp: 1 }, 'log No stored keypair found'],
      ['private key not a key', { publicKey: goodPublic, privateKey: 'not a key' }, 'error Failed to load keypair'],
      [
        'private key missing RSA members',
        { publicKey: goodPublic, privateKey: { kty: 'RSA', n: goodPublic.n, e: 'AQAB' } },
        'error Failed to load keypair',
      ],
      [
        'public key for RSA-OAEP with SHA-1',
        { publicKey: { ...goodPublic, alg: 'RSA-OAEP' }, privateKey: good },
        'error Failed to load keypair',
      ],
      [
        'public key marked not extractable',
        { publicKey: { ...goodPublic, ext: false }, privateKey: good },
        'error Failed to load keypair',
      ],
      [
        'private key for encryption only',
        { publicKey: goodPublic, privateKey: { ...good, key_ops: ['encrypt'] } },
        'error Failed to load keypair',
      ],
      ['record is not an object', 'rsa', 'log No stored keypair found'],
    ];
    for (const [name, record, lastLine] of cases) {
      file().set('rsa_keypair', record);
      const result = await withConsole(() => keyStorage.loadKeyPair());
      assert.equal(result.value, null, name);
      assert.equal(summary(result.lines).at(-1), lastLine, name);
    }
  });

  test('each operation picks its path anew: one failure does not pin later calls to memory', async () => {
    const keys = await pair();
    fake.faults.set = new Error('disk full');
    const failed = await withConsole(() => keyStorage.storeKeyPair(keys));
    assert.equal(failed.value, false);
    assert.deepEqual(summary(failed.lines), [
      'warn ⚠️ Persistent store failed, using memory instead',
      'log RSA keypair stored in memory (no persistent storage)',
    ]);
    assert.ok(keyStorage._memoryKeys);
    assert.equal(file().has('rsa_keypair'), false);

    fake.faults.set = null;
    fake.faults.load = new Error('Command store.load not allowed by ACL');
    const refused = await withConsole(() => keyStorage.storeKeyPair(keys));
    assert.equal(refused.value, false);
    assert.deepEqual(summary(refused.lines)[0], 'warn ⚠️ Failed to initialise persistent store');

    fake.faults.load = null;
    assert.equal((await withConsole(() => keyStorage.storeKeyPair(keys))).value, true);
    assert.ok(file().has('rsa_keypair'));
  });

  test('a store that cannot be read falls back to the pair held in memory', async () => {
    fake.faults.set = new Error('disk full');
    await withConsole(async () => keyStorage.storeKeyPair(await pair()));
    fake.faults.set = null;
    fake.faults.get = new Error('store gone');
    const loaded = await withConsole(() => keyStorage.loadKeyPair());
    assert.deepEqual(summary(loaded.lines), [
      'warn ⚠️ Failed to read persistent store',
      'log RSA keypair loaded from memory',
    ]);
    assert.equal(await spkiOf(loaded.value.publicKey), await spkiOf((await pair()).publicKey));
  });
});

describe('session keys in the key file', () => {
  test('stored under session_key_<room>, read back, and loaded from the file', async () => {
    const key = await aesKey();
    const stored = await withConsole(() => keyStorage.storeSessionKey('lobby', key));
    assert.equal(stored.value, true);
    assert.deepEqual(summary(stored.lines), ['log 💾 Session key stored in persistent store for room']);
    assert.ok(stored.lines[0].text.endsWith(' lobby'));
    assert.deepEqual(fake.calls, ['load', 'set', 'get'], 'the write is verified by reading it back');
    assert.equal(keyStorage._sessionKeys.size, 0);

    const record = file().get('session_key_lobby');
    assert.deepEqual(Object.keys(record), ['key', 'roomId', 'timestamp']);
    assert.equal(record.roomId, 'lobby');
    assert.deepEqual(bytesOfBase64(record.key), await rawOf(key));

    const loaded = await withConsole(() => keyStorage.loadSessionKey('lobby'));
    assert.deepEqual(await rawOf(loaded.value), await rawOf(key));
    assert.deepEqual(summary(loaded.lines), [
      'log ✅ Session key loaded from persistent store for room',
      'log ✅ Session key successfully imported for room',
    ]);
  });

  test('a read-back that finds nothing or fails keeps the key in memory and returns false', async () => {
    for (const [name, fault] of [
      ['write lost', { dropSets: true }],
      ['read-back refused', { get: new Error('io') }],
    ]) {
      fake.resetFaults();
      keyStorage._sessionKeys.clear();
      Object.assign(fake.faults, fault);
      const key = await aesKey();
      const result = await withConsole(() => keyStorage.storeSessionKey('r', key));
      assert.equal(result.value, false, name);
      assert.deepEqual(
        summary(result.lines),
        [
          'log 💾 Session key stored in persistent store for room',
          'warn ⚠️ Failed to store session key in persistent store',
          'log 📝 Session key stored in memory for room',
        ],
        name,
      );
      if (fault.dropSets) assert.match(result.lines[1].text, /Session key storage verification failed/);
      assert.deepEqual(bytesOfBase64(keyStorage._sessionKeys.get('r').key), await rawOf(key), name);

      // The next load still finds the key (in memory when the store has none).
      fake.resetFaults();
      assert.deepEqual(
        await rawOf((await withConsole(() => keyStorage.loadSessionKey('r'))).value),
        await rawOf(key),
        name,
      );
    }
  });

  test('a load that fails on the store looks in memory', async () => {
    const key = await aesKey();
    fake.faults.set = new Error('disk full');
    await withConsole(() => keyStorage.storeSessionKey('r', key));
    fake.faults.set = null;
    fake.faults.get = new Error('store gone');
    const loaded = await withConsole(() => keyStorage.loadSessionKey('r'));
    assert.deepEqual(summary(loaded.lines), [
      'warn ⚠️ Failed to load session key from persistent store',
      'log 📝 Session key loaded from memory for room',
      'log ✅ Session key successfully imported for room',
    ]);
    assert.deepEqual(await rawOf(loaded.value), await rawOf(key));
  });

  test('faulty session-key records in the file load as null after an error line', async () => {
    const key24 = base64OfBytes(new Uint8Array(24).fill(7));
    const key16 = base64OfBytes(new Uint8Array(16).fill(9));
    const failed = 'error ❌ Failed to load session key for room r';
    const cases = [
      ['24-byte key', { roomId: 'r', key: key24 }, failed],
      ['Base64url key', { roomId: 'r', key: '_'.repeat(43) + '=' }, failed],
      ['key is an object', { roomId: 'r', key: { k: 'x' } }, failed],
      ['record without key', { roomId: 'r' }, 'log ❌ No stored session key found for room'],
      ['16-byte key', { roomId: 'r', key: key16 }, 128],
    ];
    for (const [name, record, outcome] of cases) {
      file().set('session_key_r', record);
      const result = await withConsole(() => keyStorage.loadSessionKey('r'));
      if (typeof outcome === 'number') {
        assert.equal(result.value.algorithm.length, outcome, name);
      } else {
        assert.equal(result.value, null, name);
        assert.equal(summary(result.lines).at(-1), outcome, name);
      }
    }
  });

  test('clearing removes the record from the file and from memory, and never throws', async () => {
    file().set('session_key_gone', { roomId: 'gone', key: 'AAAA' });
    file().set('session_key_kept', { roomId: 'kept', key: 'AAAA' });
    keyStorage._sessionKeys.set('gone', { key: 'AAAA' });
    const cleared = await withConsole(() => keyStorage.clearSessionKey('gone'));
    assert.deepEqual(summary(cleared.lines), [
      'log 🗑️ Session key cleared from persistent store for room',
      'log 🗑️ Session key cleared from memory for room',
    ]);
    assert.deepEqual([...file().keys()], ['session_key_kept']);

    const never = await withConsole(() => keyStorage.clearSessionKey('never'));
    assert.deepEqual(summary(never.lines), ['log 🗑️ Session key cleared from persistent store for room']);

    keyStorage._sessionKeys.set('kept', { key: 'AAAA' });
    fake.faults.delete = new Error('io');
    const failed = await withConsole(() => keyStorage.clearSessionKey('kept'));
    assert.equal(failed.error, undefined);
    assert.deepEqual(summary(failed.lines), [
      'warn ⚠️ Failed to clear persistent store',
      'log 🗑️ Session key cleared from memory for room',
    ]);
  });

  test('other members of the key file are left as they are', async () => {
    file().set('settings', { theme: 'dark' });
    await withConsole(async () => {
      await keyStorage.storeKeyPair(await pair());
      await keyStorage.storeSessionKey('r', await aesKey());
      await keyStorage.clearSessionKey('r');
    });
    assert.deepEqual(file().get('settings'), { theme: 'dark' });
    assert.deepEqual([...file().keys()].sort(), ['rsa_keypair', 'settings']);
  });
});

test('no key material in any line, on the good paths and the failing ones', async () => {
  const keys = await pair();
  const jwk = await subtle.exportKey('jwk', keys.privateKey);
  const session = await aesKey();
  const sessionB64 = base64OfBytes(await rawOf(session));
  const { lines } = await withConsole(async () => {
    await keyStorage.storeKeyPair(keys);
    await keyStorage.loadKeyPair();
    await keyStorage.storeSessionKey('r', session);
    await keyStorage.loadSessionKey('r');
    fake.faults.dropSets = true;
    await keyStorage.storeSessionKey('r2', session);
    fake.resetFaults();
    file().set('session_key_bad', { key: sessionB64.slice(0, 32) });
    await keyStorage.loadSessionKey('bad');
    file().set('rsa_keypair', { publicKey: { ...jwk, alg: 'RSA-OAEP' }, privateKey: jwk });
    await keyStorage.loadKeyPair();
  });
  const all = lines.map((l) => l.text).join('\n');
  for (const secret of [sessionB64, sessionB64.slice(0, 32), jwk.d, jwk.p, jwk.q, jwk.dp]) {
    assert.ok(!all.includes(secret), 'key material appeared in the console');
  }
});
