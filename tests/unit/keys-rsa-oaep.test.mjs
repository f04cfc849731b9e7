// RSA-OAEP results of an engine that drops leading zero bytes (WebKitGTK
// does, for decrypted plaintexts and for ciphertexts): the client restores
// the full length, so wrapped keys are always 344 characters and every key
// unwraps to its own bytes.
import { describe, test, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { leftPad, normaliseUnwrappedKey, normaliseCiphertext } from '../../src/keys/rsa-oaep.js';
import { createCrypto } from '../../src/keys/crypto.js';
import { withConsole, bytesOfBase64, base64OfBytes } from './keys-support.mjs';

const { encryptSessionKey, unwrapAesKeyWithRsa } = createCrypto({ log: console, keyStorage: null });

const subtle = globalThis.crypto.subtle;
const RSA = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
const rawOf = async (key) => new Uint8Array(await subtle.exportKey('raw', key));
const keyBytes = (length, leadingZeros) => {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(length));
  bytes.fill(0, 0, leadingZeros);
  if (leadingZeros < length) bytes[leadingZeros] |= 1; // exactly this many zeros
  return bytes;
};
const dropLeadingZeros = (buffer) => {
  const bytes = new Uint8Array(buffer);
  let i = 0;
  while (i < bytes.length && bytes[i] === 0) i++;
  return bytes.slice(i).buffer;
};

// Makes this process's WebCrypto behave as WebKitGTK's does for RSA-OAEP.
function actLikeWebKit() {
  const encrypt = subtle.encrypt.bind(subtle);
  const decrypt = subtle.decrypt.bind(subtle);
  const isRsa = (algorithm) => (algorithm?.name ?? algorithm) === 'RSA-OAEP';
  mock.method(subtle, 'encrypt', async (algorithm, key, data) =>
    isRsa(algorithm) ? dropLeadingZeros(await encrypt(algorithm, key, data)) : encrypt(algorithm, key, data),
  );
  mock.method(subtle, 'decrypt', async (algorithm, key, data) =>
    isRsa(algorithm) ? dropLeadingZeros(await decrypt(algorithm, key, data)) : decrypt(algorithm, key, data),
  );
}

afterEach(() => mock.restoreAll());

describe('the padding rule', () => {
  test('a key that lost leading zeros comes back at the size it was', () => {
    for (const size of [16, 32]) {
      for (const zeros of [0, 1, 2]) {
        const key = keyBytes(size, zeros);
        assert.deepEqual(normaliseUnwrappedKey(key.slice(zeros)), key, `${size}-byte key, ${zeros} leading zeros`);
      }
    }
  });

  test('lengths 17-31 become 32 bytes and up to 15 become 16; full and longer ones are kept', () => {
    for (const [length, padded] of [
      [0, 16],
      [1, 16],
      [15, 16],
      [16, 16],
      [17, 32],
      [24, 32],
      [31, 32],
      [32, 32],
      [33, 33],
      [64, 64],
    ]) {
      const input = new Uint8Array(length).fill(7);
      const out = normaliseUnwrappedKey(input);
      assert.equal(out.length, padded, `${length} bytes`);
      assert.ok(
        out.subarray(0, padded - length).every((b) => b === 0),
        `${length} bytes: zeros in front`,
      );
      assert.deepEqual(out.subarray(padded - length), input, `${length} bytes: the input at the end`);
    }
  });

  test('a ciphertext is padded to the modulus length and no further', () => {
    const key2048 = { algorithm: { modulusLength: 2048 } };
    assert.equal(normaliseCiphertext(new Uint8Array(254).fill(9), key2048).length, 256);
    assert.equal(normaliseCiphertext(new Uint8Array(256).fill(9), key2048).length, 256);
    assert.equal(normaliseCiphertext(new Uint8Array(128), { algorithm: { modulusLength: 1024 } }).length, 128);
    assert.deepEqual(leftPad(Uint8Array.of(1, 2), 4), Uint8Array.of(0, 0, 1, 2));
  });
});

describe('wrapping and unwrapping on an engine that drops leading zeros', () => {
  test('keys with 0, 1 or 2 leading zero bytes unwrap to their own bytes', async () => {
    const me = await subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
    for (const size of [16, 32]) {
      for (const zeros of [0, 1, 2]) {
        const key = keyBytes(size, zeros);
        const wrapped = base64OfBytes(new Uint8Array(await subtle.encrypt({ name: 'RSA-OAEP' }, me.publicKey, key)));
        actLikeWebKit();
        const { value, error } = await withConsole(() => unwrapAesKeyWithRsa(me.privateKey, wrapped));
        mock.restoreAll();
        assert.ifError(error);
        assert.deepEqual(await rawOf(value), key, `${size}-byte key, ${zeros} leading zeros`);
      }
    }
  });

  test('a ciphertext that comes out short is sent at full length and unwraps elsewhere', async () => {
    const recipient = await subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
    const session = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    actLikeWebKit();
    // About one wrap in 256 starts with a zero byte; keep wrapping until one does.
    let shortOnes = 0;
    for (let i = 0; i < 3000 && shortOnes === 0; i++) {
      const { value: wrapped } = await withConsole(() => encryptSessionKey(session, recipient.publicKey));
      assert.equal(wrapped.length, 344);
      const bytes = bytesOfBase64(wrapped);
      if (bytes[0] !== 0) continue;
      shortOnes++;
      mock.restoreAll();
      const plain = new Uint8Array(await subtle.decrypt({ name: 'RSA-OAEP' }, recipient.privateKey, bytes));
      assert.deepEqual(plain, await rawOf(session));
      actLikeWebKit();
    }
    assert.equal(shortOnes, 1, 'no wrap began with a zero byte in 3000 tries');
  });
});
