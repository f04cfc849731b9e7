// generateKeyPair inside the desktop host (against an in-test key-value
// store): restore, generate and store, replace a faulty record, and fall back
// to a temporary pair.
import { describe, test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { withConsole, createFakeHost, installStatusLine, base64OfBytes } from './keys-support.mjs';

const fake = createFakeHost();
const statusHistory = installStatusLine();
// Status texts, with " (error)" appended to those shown as errors.
const statuses = {
  get list() {
    return statusHistory.map((s) => s.text + (s.error ? ' (error)' : ''));
  },
  clear: () => statusHistory.splice(0),
  at: (i) => statusHistory.at(i)?.text,
};
const { createKeyStorage } = await import('../../src/keys/key-storage.js');
const { createKeyPairs } = await import('../../src/keys/key-pair.js');
const { createIdentity } = await import('../../src/session/identity.js');
const { createSessionState } = await import('../../src/session/session-state.js');
const { createInterface } = await import('../../src/ui/index.js');
const { KEYS_LOCKED_NOTICE, KEYS_UNOPENABLE_NOTICE, KEYS_UNSAVED_NOTICE, keysUnwritableNotice } =
  await import('../../src/ui/notice.js');

// The pieces as the client puts them together inside the host: the real
// status line, and a locked record put on screen by the session's choice.
const ui = createInterface({ log: console });
const keyStorage = createKeyStorage({
  host: fake.host,
  log: console,
  onLocked: () => ui.showKeysLockedNotice(),
  onUnopenable: () => ui.showKeysUnopenableNotice(),
  onUnsaved: () => ui.showKeysUnsavedNotice(),
  onUnwritable: (reason) => ui.showKeysUnwritableNotice(reason),
});
const keyPairs = createKeyPairs({ keyStorage, log: console });
let state = createSessionState();

const subtle = globalThis.crypto.subtle;
const file = () => fake.file('kelvarin-keys.json');
const spkiOf = async (key) => base64OfBytes(new Uint8Array(await subtle.exportKey('spki', key)));
const texts = (lines) => lines.map((l) => l.text.split(/:\s/)[0]);

// One start of the client: fresh session state, the same key file.
async function start() {
  state = createSessionState();
  const identity = createIdentity({ state, ui, keys: keyPairs, log: console });
  keyStorage._memoryKeys = null;
  keyStorage.keyPairLocked = false;
  statuses.clear();
  statusHistory.notices.splice(0);
  return withConsole(() => identity.generateKeyPair());
}

beforeEach(() => {
  fake.resetFaults();
  file().clear();
});

describe('restoring and storing the identity', () => {
  test('first start generates and stores a pair; the next start restores the same one', async () => {
    const first = await start();
    assert.equal(first.error, undefined);
    assert.deepEqual(statuses.list, ['Loading or generating encryption keys...', 'Ready to join a room']);
    assert.equal(state.keysReady, true);
    assert.deepEqual(texts(first.lines), [
      '=== Starting key generation process ===',
      'Attempting to load stored keypair...',
      'No stored keypair found',
      '🔧 Generating new RSA keypair...',
      '✅ New RSA keypair generated',
      '💾 Storing new keypair...',
      '✅ RSA keypair stored in persistent store',
      '✅ Keypair stored successfully',
      '✅ Public key export test passed',
      '✅ Key pair ready - can now join rooms',
      '=== Key generation process complete ===',
    ]);
    const { publicKey, privateKey } = state.keyPair;
    assert.equal(publicKey.algorithm.modulusLength, 2048);
    assert.deepEqual([...publicKey.algorithm.publicExponent], [1, 0, 1]);
    assert.equal(publicKey.algorithm.hash.name, 'SHA-256');
    assert.deepEqual(publicKey.usages, ['encrypt']);
    assert.deepEqual(privateKey.usages, ['decrypt']);
    assert.equal(privateKey.extractable, true, 'a new private half is extractable so it can be stored');
    assert.ok(file().has('rsa_keypair'));
    const spki = await spkiOf(publicKey);

    const second = await start();
    assert.ok(texts(second.lines).includes('✅ Using stored RSA keypair'));
    assert.ok(!texts(second.lines).includes('🔧 Generating new RSA keypair...'));
    assert.deepEqual(statuses.list, ['Loading or generating encryption keys...', 'Ready to join a room']);
    assert.equal(await spkiOf(state.keyPair.publicKey), spki);
    await assert.rejects(
      subtle.exportKey('jwk', state.keyPair.privateKey),
      'a restored private half is not extractable',
    );
  });

  test('a faulty stored record is replaced by a new pair', async () => {
    await start();
    const good = file().get('rsa_keypair');
    const cases = {
      'private key not a key': { ...good, privateKey: { kty: 'RSA', n: 'AQAB', e: 'AQAB', d: 'AQAB' } },
      'public key for RSA-OAEP with SHA-1': { ...good, publicKey: { ...good.publicKey, alg: 'RSA-OAEP' } },
      'public half only': { publicKey: good.publicKey, timestamp: good.timestamp },
    };
    for (const [name, faulty] of Object.entries(cases)) {
      file().set('rsa_keypair', faulty);
      const run = await start();
      assert.equal(run.error, undefined, name);
      assert.ok(texts(run.lines).includes('🔧 Generating new RSA keypair...'), name);
      assert.equal(statuses.at(-1), 'Ready to join a room', name);
      const replaced = file().get('rsa_keypair');
      assert.notEqual(replaced.publicKey.n, good.publicKey.n, name);
      assert.equal(replaced.publicKey.n, (await subtle.exportKey('jwk', state.keyPair.publicKey)).n, name);
      assert.ok(replaced.privateKey.d, name);
    }
  });

  test('a key file the host cannot reach still gives a stored-in-memory pair, not temporary keys', async () => {
    fake.faults.load = new Error('Command store.load not allowed by ACL');
    const run = await start();
    assert.equal(state.keysReady, true);
    assert.equal(statuses.at(-1), 'Ready to join a room');
    assert.ok(keyStorage._memoryKeys);
    assert.ok(texts(run.lines).includes('✅ Keypair stored successfully'));
  });
});

describe('fallback to a temporary pair', () => {
  test.afterEach(() => mock.restoreAll());

  const fallbackStatuses = [
    'Loading or generating encryption keys...',
    'Error: Failed to set up encryption keys (error)',
    'Ready to join a room (temporary keys)',
  ];

  test('a failing store, a broken pair or a public half that will not export each end in temporary keys', async () => {
    const real = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    const cases = [
      [
        'store fails',
        () =>
          mock.method(keyStorage, 'storeKeyPair', async () => {
            throw new Error('export refused');
          }),
        'export refused',
      ],
      [
        'half a pair',
        () => mock.method(keyStorage, 'loadKeyPair', async () => ({ publicKey: real.publicKey })),
        'Invalid keypair generated/loaded',
      ],
      [
        'public half not exportable as SPKI',
        () =>
          mock.method(keyStorage, 'loadKeyPair', async () => ({
            publicKey: real.privateKey,
            privateKey: real.privateKey,
          })),
        'Public key must be extractable for protocol to work',
      ],
    ];
    for (const [name, arrange, reason] of cases) {
      arrange();
      const run = await start();
      mock.restoreAll();
      assert.equal(run.error, undefined, name);
      assert.deepEqual(statuses.list, fallbackStatuses, name);
      assert.equal(state.keysReady, true, name);
      assert.ok(state.keyPair.publicKey && state.keyPair.privateKey, name);
      assert.notEqual(state.keyPair.publicKey, real.publicKey, `${name}: the temporary pair is a new one`);
      const failure = run.lines.find((l) => l.text.startsWith('❌ Failed to generate/load key pair:'));
      assert.ok(failure && failure.level === 'error' && failure.text.includes(reason), name);
      const after = texts(run.lines.slice(run.lines.indexOf(failure) + 1));
      assert.deepEqual(
        after,
        ['🔄 Attempting fallback key generation...', '✅ Fallback keypair generated successfully'],
        name,
      );
    }
    assert.equal(file().has('rsa_keypair'), false, 'temporary pairs are never stored');
  });

  test('when the fallback generation fails too it raises KEY_GEN_ERROR and keys stay not ready', async () => {
    mock.method(subtle, 'generateKey', async () => {
      throw new Error('no RSA here');
    });
    const run = await start();
    assert.equal(run.error?.name, 'RozidaRuroError');
    assert.equal(run.error.message, 'Key generation failed completely');
    assert.equal(run.error.code, 'KEY_GEN_ERROR');
    assert.equal(state.keysReady, false);
    assert.equal(state.keyPair, null);
    assert.deepEqual(statuses.list, [
      'Loading or generating encryption keys...',
      'Error: Failed to set up encryption keys (error)',
    ]);
    const errors = run.lines.filter((l) => l.level === 'error').map((l) => l.text.split(/:\s/)[0]);
    assert.deepEqual(errors, ['❌ Failed to generate/load key pair', '❌ Fallback key generation also failed']);
  });
});

// The host passes a record it cannot open now (keyring locked, absent or not
// answering) on as it is on disk, with its secret sealed.
describe('a saved identity that is locked', () => {
  const sealedRecord = async () => {
    const pair = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    return {
      publicKey: await subtle.exportKey('jwk', pair.publicKey),
      privateKey: { protected: 'secret-service-aes-256-gcm-v1', sealed: 'c2VhbGVkIGJ5dGVz' },
      timestamp: 1,
    };
  };

  test('is never replaced: each start runs on temporary keys and says so on screen', async () => {
    const record = await sealedRecord();
    file().set('rsa_keypair', structuredClone(record));
    const spkis = [];
    for (let run = 0; run < 2; run++) {
      const result = await start();
      assert.equal(result.error, undefined);
      assert.deepEqual(statuses.list, [
        'Loading or generating encryption keys...',
        'Ready to join a room (temporary keys)',
      ]);
      assert.equal(state.keysReady, true);
      assert.deepEqual(file().get('rsa_keypair'), record, `run ${run}: the locked record is untouched`);
      assert.deepEqual(
        statusHistory.notices.map((n) => n.textContent),
        [KEYS_LOCKED_NOTICE],
      );
      assert.ok(!texts(result.lines).includes('💾 Storing new keypair...'));
      spkis.push(await spkiOf(state.keyPair.publicKey));
    }
    assert.notEqual(spkis[0], spkis[1], 'temporary pairs are not kept');

    // Whatever else stores a pair in this run keeps it in memory only.
    const other = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    const stored = await withConsole(() => keyStorage.storeKeyPair(other));
    assert.equal(stored.value, false);
    assert.deepEqual(file().get('rsa_keypair'), record);
    assert.equal(await spkiOf((await keyStorage.loadKeyPair()).publicKey), await spkiOf(other.publicKey));
  });

  test('a locked session key reads as none and puts up the notice; a plain record is not mistaken for it', async () => {
    await start();
    file().set('session_key_locked', { roomId: 'locked', key: { protected: 'x', sealed: 'eQ==' }, timestamp: 1 });
    const locked = await withConsole(() => keyStorage.loadSessionKey('locked'));
    assert.equal(locked.value, null);
    assert.deepEqual(
      statusHistory.notices.map((n) => n.textContent),
      [KEYS_LOCKED_NOTICE],
    );

    statusHistory.notices.splice(0);
    // A JSON Web Key that happens to carry the same member names is a key.
    const pair = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    const privateKey = { ...(await subtle.exportKey('jwk', pair.privateKey)), protected: 'x', sealed: 'y' };
    file().set('rsa_keypair', { publicKey: await subtle.exportKey('jwk', pair.publicKey), privateKey, timestamp: 1 });
    const result = await start();
    assert.ok(texts(result.lines).includes('✅ Using stored RSA keypair'), texts(result.lines).join('\n'));
    assert.deepEqual(statusHistory.notices, []);
  });
});

// The host flags a sealed secret its keyring answered for but cannot open
// (the keyring was reset, the file came from another machine): it never will.
describe('a saved identity the keyring cannot open', () => {
  const unopenable = { protected: 'secret-service-aes-256-gcm-v1', sealed: 'c2VhbGVkIGJ5dGVz', unopenable: true };

  test('is replaced by a new identity that is stored, and the user is told once', async () => {
    const pair = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    file().set('rsa_keypair', {
      publicKey: await subtle.exportKey('jwk', pair.publicKey),
      privateKey: structuredClone(unopenable),
      timestamp: 1,
    });
    const result = await start();
    assert.equal(result.error, undefined);
    assert.deepEqual(statuses.list, ['Loading or generating encryption keys...', 'Ready to join a room']);
    assert.deepEqual(
      statusHistory.notices.map((n) => n.textContent),
      [KEYS_UNOPENABLE_NOTICE],
    );
    assert.equal(keyStorage.keyPairLocked, false);
    const made = await spkiOf(state.keyPair.publicKey);
    assert.notEqual(made, await spkiOf(pair.publicKey));
    assert.equal(file().get('rsa_keypair').privateKey.kty, 'RSA', 'the new pair is in the key file');

    const next = await start();
    assert.equal(await spkiOf(state.keyPair.publicKey), made, 'the next start keeps the new identity');
    assert.deepEqual(statusHistory.notices, []);
    assert.ok(texts(next.lines).includes('✅ Using stored RSA keypair'));
  });

  test('a session key flagged so reads as none, without the notice, and a new one is stored over it', async () => {
    await start();
    statusHistory.notices.splice(0);
    file().set('session_key_gone', { roomId: 'gone', key: structuredClone(unopenable), timestamp: 1 });
    const loaded = await withConsole(() => keyStorage.loadSessionKey('gone'));
    assert.equal(loaded.value, null);
    assert.ok(loaded.lines.some((l) => l.level === 'warn' && l.text.includes('cannot be opened with this keyring')));
    assert.deepEqual(statusHistory.notices, []);
    const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    assert.equal((await withConsole(() => keyStorage.storeSessionKey('gone', key))).value, true);
    assert.equal(typeof file().get('session_key_gone').key, 'string');
  });
});

// A first start while the keyring exists but cannot seal (locked, its prompt
// dismissed): the host keeps the new identity and writes it once it can.
describe('a new identity the keyring cannot seal yet', () => {
  test('the user is told it is not saved; a session key alone puts up nothing', async () => {
    fake.faults.heldForKeyring = ['rsa_keypair'];
    const result = await start();
    assert.equal(result.error, undefined);
    assert.deepEqual(statuses.list, ['Loading or generating encryption keys...', 'Ready to join a room']);
    assert.deepEqual(
      statusHistory.notices.map((n) => n.textContent),
      [KEYS_UNSAVED_NOTICE],
    );
    assert.ok(result.lines.some((l) => l.level === 'warn' && l.text.includes('not in the key file yet')));
    assert.deepEqual(await keyStorage.unsavedKeys(), { keyPairHeld: true, failure: null });
    fake.faults.heldForKeyring = [];
    assert.deepEqual(await keyStorage.unsavedKeys(), { keyPairHeld: false, failure: null });

    // A start whose identity goes into the file says nothing of the kind.
    file().clear();
    fake.faults.heldForKeyring = ['session_key_other'];
    await start();
    assert.deepEqual(statusHistory.notices, []);
  });
});

// The key file cannot be written (a full disk, a directory that cannot be
// written): the host keeps the records and tries again, and the user is told
// that new keys are not saved yet, with the system's reason.
describe('a key file that cannot be written', () => {
  test('a new identity or room key puts up the notice with the reason; it is gone from the answer once written', async () => {
    fake.faults.writeFails = 'No space left on device';
    const result = await start();
    assert.equal(result.error, undefined);
    assert.deepEqual(statuses.list, ['Loading or generating encryption keys...', 'Ready to join a room']);
    assert.deepEqual(
      statusHistory.notices.map((n) => n.textContent),
      [keysUnwritableNotice('No space left on device')],
    );
    assert.ok(result.lines.some((l) => l.level === 'warn' && l.text.includes('The key file cannot be written')));
    assert.deepEqual(await keyStorage.unsavedKeys(), { keyPairHeld: false, failure: 'No space left on device' });

    // A room key stored later, with another reason: the notice follows it.
    fake.faults.writeFails = 'Permission denied';
    const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const stored = await withConsole(() => keyStorage.storeSessionKey('lobby', key));
    assert.equal(stored.value, true, 'the host holds it and writes it when it can');
    assert.deepEqual(
      statusHistory.notices.map((n) => n.textContent),
      [keysUnwritableNotice('Permission denied')],
    );

    fake.faults.writeFails = null;
    assert.deepEqual(await keyStorage.unsavedKeys(), { keyPairHeld: false, failure: null });
    ui.hideKeysUnwritableNotice();
    assert.deepEqual(statusHistory.notices, []);
  });
});
