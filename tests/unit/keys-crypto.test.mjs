// Session keys, public-key transport and message encryption under Node's
// WebCrypto, outside the desktop host (so key storage takes the memory path).
import { describe, test, beforeEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createDecipheriv } from 'node:crypto';
import { createKeyStorage } from '../../src/keys/key-storage.js';
import { createCrypto } from '../../src/keys/crypto.js';
import { withConsole, bytesOfBase64, base64OfBytes } from './keys-support.mjs';

// The keys a session would hold, handed to each operation the way the
// session hands them: as they are at the moment of the call.
const state = { sessionKey: null, keyPair: null, currentRoom: null };
const keyStorage = createKeyStorage({ host: null, log: console });
const cipher = createCrypto({ log: console, keyStorage });
const { exportPublicKey, importPublicKey, encryptSessionKey, unwrapAesKeyWithRsa } = cipher;
const generateSessionKey = () =>
  cipher.generateSessionKey((key) => {
    state.sessionKey = key;
    return state.currentRoom;
  });
const decryptSessionKey = (wrapped) => cipher.decryptSessionKey(state.keyPair?.privateKey, wrapped);
const encryptMessage = (text) => cipher.encryptMessage(state.sessionKey, text);
const decryptMessage = (data, iv) => cipher.decryptMessage(state.sessionKey, data, iv);

const subtle = globalThis.crypto.subtle;
const RSA = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
const FAILED = '[Failed to decrypt message]';
const BAD_FORMAT = '[Invalid encrypted message format]';
const NO_KEY = '[Encrypted message - failed to get decryption key]';

const rsaPair = () => subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
const aesKey = (bits = 256, extractable = true) =>
  subtle.generateKey({ name: 'AES-GCM', length: bits }, extractable, ['encrypt', 'decrypt']);
const rawOf = async (key) => new Uint8Array(await subtle.exportKey('raw', key));
const rsaWrap = async (publicKey, bytes) =>
  base64OfBytes(new Uint8Array(await subtle.encrypt({ name: 'RSA-OAEP' }, publicKey, bytes)));

// Decrypts an encryptMessage result independently of the code under test:
// ciphertext followed by a 16-byte tag, no associated data.
function openWithNode(rawKey, { encrypted, iv }) {
  const data = bytesOfBase64(encrypted);
  const decipher = createDecipheriv(`aes-${rawKey.length * 8}-gcm`, rawKey, bytesOfBase64(iv));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

async function sealRaw(key, plaintextBytes) {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const ct = await subtle.encrypt({ name: 'AES-GCM', iv }, key, plaintextBytes);
  return { encrypted: base64OfBytes(new Uint8Array(ct)), iv: base64OfBytes(iv) };
}

function assertRaised(result, message, code) {
  assert.ok(result.error, `expected ${code} to be raised`);
  assert.equal(result.error.name, 'RozidaRuroError');
  assert.equal(result.error.message, message);
  assert.equal(result.error.code, code);
}

const errorLines = (lines) => lines.filter((l) => l.level === 'error').map((l) => l.text);

beforeEach(() => {
  state.sessionKey = null;
  state.keyPair = null;
  state.currentRoom = null;
  keyStorage._sessionKeys.clear();
});

describe('public key transport and session-key wrapping', () => {
  test('SPKI text, wrapped key and unwrap agree in size and bytes', async () => {
    const alice = await rsaPair();
    const spki = await exportPublicKey(alice.publicKey);
    assert.equal(spki.length, 392);
    assert.match(spki, /^[A-Za-z0-9+/]+={0,2}$/);

    const imported = await importPublicKey(spki);
    assert.equal(imported.type, 'public');
    assert.equal(imported.extractable, false);
    assert.deepEqual(imported.usages, ['encrypt']);
    assert.equal(imported.algorithm.name, 'RSA-OAEP');
    assert.equal(imported.algorithm.hash.name, 'SHA-256');

    const session = await aesKey();
    const wrapped = await encryptSessionKey(session, imported);
    assert.equal(wrapped.length, 344);
    assert.equal(bytesOfBase64(wrapped).length, 256);

    const unwrapped = await unwrapAesKeyWithRsa(alice.privateKey, wrapped);
    assert.deepEqual(await rawOf(unwrapped), await rawOf(session));
    assert.equal(unwrapped.extractable, true);
    assert.deepEqual([...unwrapped.usages].sort(), ['decrypt', 'encrypt']);
    assert.equal(unwrapped.algorithm.name, 'AES-GCM');

    // The wrapped form is plain RSA-OAEP/SHA-256 with an empty label, so the
    // private key opens it without any of this module's code.
    const direct = await subtle.decrypt({ name: 'RSA-OAEP' }, alice.privateKey, bytesOfBase64(wrapped));
    assert.deepEqual(new Uint8Array(direct), await rawOf(session));
  });

  test('importPublicKey refuses anything but canonical Base64 of an RSA SPKI', async () => {
    const spki = await exportPublicKey((await rsaPair()).publicKey);
    const ec = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
    const ecSpki = base64OfBytes(new Uint8Array(await subtle.exportKey('spki', ec.publicKey)));
    const cases = {
      'line break inside': spki.slice(0, 64) + '\n' + spki.slice(64),
      'one character removed': spki.slice(0, 100) + spki.slice(101),
      'not a SubjectPublicKeyInfo': base64OfBytes(globalThis.crypto.getRandomValues(new Uint8Array(48))),
      'SPKI of an EC key': ecSpki,
      'empty text': '',
      'not a text': undefined,
    };
    for (const [name, input] of Object.entries(cases)) {
      const result = await withConsole(() => importPublicKey(input));
      assertRaised(result, 'Public key import failed', 'KEY_IMPORT_ERROR');
      const errors = errorLines(result.lines);
      assert.equal(errors.length, 1, name);
      assert.match(errors[0], /^Failed to import public key: /, name);
    }
  });

  test('exportPublicKey and encryptSessionKey raise their codes after one error line', async () => {
    const pair = await rsaPair();
    const exportCases = [pair.privateKey, await aesKey(), null];
    for (const key of exportCases) {
      const result = await withConsole(() => exportPublicKey(key));
      assertRaised(result, 'Public key export failed', 'KEY_EXPORT_ERROR');
      assert.deepEqual(
        errorLines(result.lines).map((t) => t.split(':')[0]),
        ['Failed to export public key'],
      );
    }

    const wrapCases = [
      ['session key not extractable', await aesKey(256, false), pair.publicKey],
      ['no public key', await aesKey(), null],
      ['private key instead of public', await aesKey(), pair.privateKey],
    ];
    for (const [name, session, recipient] of wrapCases) {
      const result = await withConsole(() => encryptSessionKey(session, recipient));
      assertRaised(result, 'Session key encryption failed', 'SESSION_KEY_ENCRYPT_ERROR');
      assert.deepEqual(
        errorLines(result.lines).map((t) => t.split(':')[0]),
        ['Failed to encrypt session key'],
        name,
      );
    }
  });

  test('a key wrapped for another member raises SESSION_KEY_DECRYPT_ERROR after two error lines', async () => {
    const [me, other] = await Promise.all([rsaPair(), rsaPair()]);
    state.keyPair = me;
    const wrappedForOther = await encryptSessionKey(await aesKey(), other.publicKey);

    const result = await withConsole(() => decryptSessionKey(wrappedForOther));
    assertRaised(result, 'Session key decryption failed', 'SESSION_KEY_DECRYPT_ERROR');
    assert.deepEqual(
      result.lines.map((l) => [l.level, l.text.split(':')[0]]),
      [
        ['log', '🔓 Decrypting session key...'],
        ['log', 'Attempting to unwrap AES key with RSA private key'],
        ['error', 'Failed to unwrap AES key'],
        ['error', '❌ Failed to decrypt session key'],
      ],
    );
  });

  test('decryptSessionKey unwraps with the own private key and fails without a key pair', async () => {
    const me = await rsaPair();
    const session = await aesKey();
    const wrapped = await encryptSessionKey(session, me.publicKey);

    state.keyPair = me;
    const ok = await withConsole(() => decryptSessionKey(wrapped));
    assert.deepEqual(await rawOf(ok.value), await rawOf(session));
    assert.equal(ok.lines.at(-1).text, '✅ Session key decrypted successfully');
    assert.equal(state.sessionKey, null, 'the caller decides whether it becomes the room key');

    state.keyPair = null;
    const none = await withConsole(() => decryptSessionKey(wrapped));
    assertRaised(none, 'Session key decryption failed', 'SESSION_KEY_DECRYPT_ERROR');
    assert.equal(errorLines(none.lines).length, 1);
  });

  test('unwrapping yields 16- and 32-byte keys only, and takes canonical Base64 only', async () => {
    const me = await rsaPair();
    // Plaintexts short of 16 or 32 bytes are keys that lost leading zeros on
    // the way (see rsa-oaep.js): they come back at full length. Longer ones
    // are refused.
    for (const [bytes, keyBytes] of [
      [16, 16],
      [32, 32],
      [20, 32],
      [24, 32],
      [0, 16],
      [33, 0],
      [64, 0],
    ]) {
      const raw = globalThis.crypto.getRandomValues(new Uint8Array(bytes));
      const wrapped = await rsaWrap(me.publicKey, raw);
      const attempt = await withConsole(() => unwrapAesKeyWithRsa(me.privateKey, wrapped));
      if (keyBytes) {
        assert.equal(attempt.value.algorithm.length, keyBytes * 8, `${bytes} bytes`);
        const expected = new Uint8Array(keyBytes);
        expected.set(raw, keyBytes - bytes);
        assert.deepEqual(await rawOf(attempt.value), expected);
      } else {
        assertRaised(attempt, 'Failed to unwrap AES session key', 'AES_UNWRAP_ERROR');
        assert.deepEqual(
          errorLines(attempt.lines).map((t) => t.split(':')[0]),
          ['Failed to unwrap AES key'],
          `${bytes} bytes`,
        );
      }
    }

    const wrapped = await rsaWrap(me.publicKey, new Uint8Array(32));
    const nonCanonical = [
      wrapped.slice(0, 100) + '\n' + wrapped.slice(100),
      wrapped.replace(/=+$/, ''),
      '-' + wrapped.slice(1),
    ];
    for (const bad of nonCanonical) {
      assertRaised(
        await withConsole(() => unwrapAesKeyWithRsa(me.privateKey, bad)),
        'Failed to unwrap AES session key',
        'AES_UNWRAP_ERROR',
      );
    }
  });
});

describe('generateSessionKey', () => {
  test('without a room: sets the key at once and warns that it was not stored', async () => {
    const result = await withConsole(() => generateSessionKey());
    const key = result.value;
    assert.equal(state.sessionKey, key);
    assert.equal(key.algorithm.name, 'AES-GCM');
    assert.equal(key.algorithm.length, 256);
    assert.equal(key.extractable, true);
    assert.deepEqual([...key.usages].sort(), ['decrypt', 'encrypt']);
    assert.deepEqual(
      result.lines.map((l) => [l.level, l.text]),
      [
        ['log', '🔧 Generating new session key...'],
        ['log', '✅ Session key generated'],
        ['warn', '⚠️ No current room - session key not stored'],
      ],
    );
    assert.equal(keyStorage._sessionKeys.size, 0);
  });

  test('in a room: stores the key for that room', async () => {
    state.currentRoom = 'room-1';
    const result = await withConsole(() => generateSessionKey());
    const texts = result.lines.map((l) => l.text);
    assert.ok(texts.includes('💾 Storing newly generated session key...'));
    assert.equal(texts.at(-1), '✅ Session key stored and saved successfully');
    const record = keyStorage._sessionKeys.get('room-1');
    assert.equal(record.roomId, 'room-1');
    assert.deepEqual(bytesOfBase64(record.key), await rawOf(result.value));
  });

  test('failures raise SESSION_KEY_ERROR; a failed store keeps the new key', async (t) => {
    state.currentRoom = 'room-2';
    t.mock.method(keyStorage, 'storeSessionKey', async () => {
      throw new Error('store exploded');
    });
    const storeFail = await withConsole(() => generateSessionKey());
    assertRaised(storeFail, 'Session key generation failed', 'SESSION_KEY_ERROR');
    assert.ok(state.sessionKey, 'the generated key stays as the session key');
    assert.equal(state.sessionKey.algorithm.length, 256);
    assert.deepEqual(
      errorLines(storeFail.lines).map((t) => t.split(':')[0]),
      ['❌ Failed to generate session key'],
    );

    state.sessionKey = null;
    const gen = mock.method(subtle, 'generateKey', async () => {
      throw new Error('no entropy');
    });
    try {
      const genFail = await withConsole(() => generateSessionKey());
      assertRaised(genFail, 'Session key generation failed', 'SESSION_KEY_ERROR');
      assert.equal(state.sessionKey, null);
    } finally {
      gen.mock.restore();
    }
  });
});

describe('encryptMessage', () => {
  test('sizes: trimmed hello is 21 bytes (28 chars), blank text is the tag alone (24 chars)', async () => {
    state.sessionKey = await aesKey();
    const raw = Buffer.from(await rawOf(state.sessionKey));

    const hello = await encryptMessage('  hello  ');
    assert.equal(hello.encrypted.length, 28);
    assert.equal(bytesOfBase64(hello.encrypted).length, 21);
    assert.equal(openWithNode(raw, hello).toString('utf8'), 'hello');

    const blank = await encryptMessage('     ');
    assert.equal(blank.encrypted.length, 24);
    assert.equal(openWithNode(raw, blank).length, 0);
  });

  test('every call draws a fresh 12-byte IV', async () => {
    state.sessionKey = await aesKey();
    const seen = new Set();
    const ciphertexts = new Set();
    for (let i = 0; i < 20; i++) {
      const { encrypted, iv } = await encryptMessage('same text');
      assert.equal(iv.length, 16);
      assert.equal(bytesOfBase64(iv).length, 12);
      seen.add(iv);
      ciphertexts.add(encrypted);
    }
    assert.equal(seen.size, 20);
    assert.equal(ciphertexts.size, 20);
  });

  test('the 4000-unit cut can split a surrogate pair; the lone half goes out as U+FFFD', async () => {
    state.sessionKey = await aesKey();
    const raw = Buffer.from(await rawOf(state.sessionKey));
    const text = 'a'.repeat(3999) + '😀' + 'tail';
    const plain = openWithNode(raw, await encryptMessage(text));
    assert.equal(plain.length, 3999 + 3);
    assert.deepEqual([...plain.subarray(3999)], [0xef, 0xbf, 0xbd]);
  });

  test('without a session key it raises NO_SESSION_KEY and logs nothing', async () => {
    const result = await withConsole(() => encryptMessage('hi'));
    assertRaised(result, 'No session key available', 'NO_SESSION_KEY');
    assert.deepEqual(result.lines, []);
  });

  test('a key the cipher refuses raises MESSAGE_ENCRYPT_ERROR after one error line', async () => {
    state.sessionKey = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['decrypt']);
    const result = await withConsole(() => encryptMessage('hi'));
    assertRaised(result, 'Message encryption failed', 'MESSAGE_ENCRYPT_ERROR');
    assert.deepEqual(
      errorLines(result.lines).map((t) => t.split(':')[0]),
      ['Failed to encrypt message'],
    );
  });
});

describe('decryptMessage', () => {
  test('round trip of non-ASCII text; a different key gives the failure text', async () => {
    state.sessionKey = await aesKey();
    const text = 'Grüße, 世界 😀 — ok';
    const { encrypted, iv } = await encryptMessage(text);
    assert.equal(await decryptMessage(encrypted, iv), text);

    state.sessionKey = await aesKey();
    const result = await withConsole(() => decryptMessage(encrypted, iv));
    assert.equal(result.value, FAILED);
    assert.deepEqual(
      errorLines(result.lines).map((t) => t.split(':')[0]),
      ['Failed to decrypt message'],
    );
  });

  test('every single flipped bit of ciphertext, tag or IV is refused', async () => {
    state.sessionKey = await aesKey();
    const { encrypted, iv } = await encryptMessage('hi!');
    const data = bytesOfBase64(encrypted);
    const ivBytes = bytesOfBase64(iv);
    const flipped = (bytes, bit) => {
      const copy = Uint8Array.from(bytes);
      copy[bit >> 3] ^= 1 << (bit & 7);
      return base64OfBytes(copy);
    };
    const outcomes = new Set();
    await withConsole(async () => {
      for (let bit = 0; bit < data.length * 8; bit++) outcomes.add(await decryptMessage(flipped(data, bit), iv));
      for (let bit = 0; bit < ivBytes.length * 8; bit++)
        outcomes.add(await decryptMessage(encrypted, flipped(ivBytes, bit)));
    });
    assert.deepEqual([...outcomes], [FAILED]);
    assert.equal(await decryptMessage(encrypted, iv), 'hi!', 'the untouched message still opens');
  });

  test('non-canonical Base64 in either field is a format error, without a log line', async () => {
    state.sessionKey = await aesKey();
    const { encrypted, iv } = await encryptMessage('hello!');
    assert.ok(encrypted.endsWith('='), 'fixture needs a padded ciphertext');
    const cases = [
      ['iv cut to 15 characters', encrypted, iv.slice(1)],
      ['line break in iv', encrypted, iv.slice(0, 8) + '\n' + iv.slice(8)],
      ['ciphertext without its padding', encrypted.replace(/=+$/, ''), iv],
      ['space in ciphertext', encrypted.slice(0, 4) + ' ' + encrypted.slice(4), iv],
      ['URL-safe alphabet', encrypted, '_' + iv.slice(1)],
      ['iv not a text', encrypted, 42],
      ['ciphertext missing', undefined, iv],
    ];
    for (const [name, data, ivText] of cases) {
      const result = await withConsole(() => decryptMessage(data, ivText));
      assert.equal(result.value, BAD_FORMAT, name);
      assert.deepEqual(result.lines, [], name);
    }
  });

  test('canonical input the cipher cannot use gives the failure text', async () => {
    state.sessionKey = await aesKey();
    const { encrypted, iv } = await encryptMessage('x');
    for (const [name, data, ivText] of [
      ['shorter than the tag', 'AAAA', iv],
      ['empty ciphertext', '', iv],
      ['empty IV', encrypted, ''],
    ]) {
      const result = await withConsole(() => decryptMessage(data, ivText));
      assert.equal(result.value, FAILED, name);
      assert.equal(errorLines(result.lines).length, 1, name);
    }
  });

  test('plaintext is decoded in replacement mode, dropping a leading BOM, then sanitised', async () => {
    state.sessionKey = await aesKey();
    const enc = new TextEncoder();
    const cases = [
      ['invalid byte', Uint8Array.of(0x68, 0xff, 0x69), 'h\uFFFDi'],
      ['truncated sequence', Uint8Array.of(0x61, 0xe2, 0x82), 'a\uFFFD'],
      ['leading byte-order mark', Uint8Array.of(0xef, 0xbb, 0xbf, 0x68, 0x69), 'hi'],
      ['surrounding white space', enc.encode('\t  spaced out \n'), 'spaced out'],
      ['over 4000 units', enc.encode('b'.repeat(4500)), 'b'.repeat(4000)],
    ];
    for (const [name, bytes, expected] of cases) {
      const { encrypted, iv } = await sealRaw(state.sessionKey, bytes);
      assert.equal(await decryptMessage(encrypted, iv), expected, name);
    }
  });

  test('without a session key: the fixed text and one log line', async () => {
    const result = await withConsole(() => decryptMessage('AAAA', 'AAAAAAAAAAAAAAAA'));
    assert.equal(result.value, NO_KEY);
    assert.deepEqual(
      result.lines.map((l) => [l.level, l.text]),
      [['log', 'No session key available for decryption']],
    );
  });

  test('a 16-byte session key works both ways', async () => {
    state.sessionKey = await aesKey(128);
    const sealed = await encryptMessage('short key');
    assert.equal(openWithNode(Buffer.from(await rawOf(state.sessionKey)), sealed).toString(), 'short key');
    assert.equal(await decryptMessage(sealed.encrypted, sealed.iv), 'short key');
  });
});

test('no key material reaches the console on any path', async () => {
  const [me, other] = await Promise.all([rsaPair(), rsaPair()]);
  const jwk = await subtle.exportKey('jwk', me.privateKey);
  state.keyPair = me;
  state.currentRoom = 'leak-check';
  const { lines } = await withConsole(async () => {
    const session = await generateSessionKey();
    const wrapped = await encryptSessionKey(session, me.publicKey);
    await decryptSessionKey(wrapped);
    await decryptSessionKey(await encryptSessionKey(session, other.publicKey)).catch(() => {});
    const m = await encryptMessage('secret words');
    await decryptMessage(m.encrypted, m.iv);
    state.sessionKey = await aesKey();
    await decryptMessage(m.encrypted, m.iv);
    return session;
  });
  const rawKey = base64OfBytes(bytesOfBase64(keyStorage._sessionKeys.get('leak-check').key));
  const all = lines.map((l) => l.text).join('\n');
  for (const secret of [rawKey, jwk.d, jwk.p, jwk.q, 'secret words']) {
    assert.ok(!all.includes(secret), 'a secret appeared in the console');
  }
});
