// RSA-OAEP in the real host's WebKit against Node's WebCrypto: a session key
// whose first bytes are zero, wrapped by Node, unwraps in the page to its own
// bytes; a thousand wraps made in the page are all full-length (344
// characters) and all unwrap in Node.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { injectKeyModules } from './keys-page.mjs';

const skip = !process.env.HOST_BIN && 'HOST_BIN is not set; run through ctest with the host built';
const { startHost } = skip ? {} : await import('../support/host.mjs');
const subtle = webcrypto.subtle;
const RSA = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

describe('RSA-OAEP between the host page and Node', { skip }, () => {
  let host;
  before(async () => {
    host = await startHost({ readyTimeoutMs: 60000 });
    await host.waitFor(() => Boolean(window.debugKelvarin?.getCurrentState().keysReady), { timeoutMs: 30000 });
    await injectKeyModules(host);
  });
  after(() => host?.stop());

  test('keys with leading zero bytes, wrapped by Node, unwrap in the page to the same bytes', async () => {
    // The identity the client stored at start-up, restored as the client restores it.
    const spki = await host.evaluate(async () => {
      const k = window.keysUnderTest;
      window.restoredPair = await k.keyStorage.loadKeyPair();
      return k.exportPublicKey(window.restoredPair.publicKey);
    });
    const pagePublicKey = await subtle.importKey('spki', Buffer.from(spki, 'base64'), RSA, false, ['encrypt']);
    const cases = [];
    for (const [size, zeros] of [[32, 1], [32, 2], [16, 1], [32, 0]]) {
      const key = webcrypto.getRandomValues(new Uint8Array(size));
      key.fill(0, 0, zeros);
      key[zeros] |= 1;
      const wrapped = new Uint8Array(await subtle.encrypt({ name: 'RSA-OAEP' }, pagePublicKey, key));
      cases.push({ name: `${size}-byte key with ${zeros} leading zeros`, key: b64(key), wrapped: b64(wrapped) });
    }
    const results = await host.evaluate(async (list) => {
      const k = window.keysUnderTest;
      const privateKey = window.restoredPair.privateKey;
      const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      const text = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
      const out = [];
      for (const { wrapped } of list) {
        // What the engine itself gives back, beside what the client makes of it.
        const engineBytes = (await crypto.subtle.decrypt({ name: 'RSA-OAEP' }, privateKey, bytes(wrapped))).byteLength;
        const key = await k.unwrapAesKeyWithRsa(privateKey, wrapped);
        out.push({ engineBytes, key: text(await crypto.subtle.exportKey('raw', key)) });
      }
      return out;
    }, cases);
    results.forEach((result, i) => {
      assert.equal(result.key, cases[i].key, cases[i].name);
      process.stdout.write(`# ${cases[i].name}: the engine's own decrypt gave ${result.engineBytes} bytes\n`);
    });
  });

  test('a thousand wraps in the page are all 344 characters and all unwrap in Node', async () => {
    const recipient = await subtle.generateKey(RSA, true, ['encrypt', 'decrypt']);
    const spki = b64(new Uint8Array(await subtle.exportKey('spki', recipient.publicKey)));
    const { wraps, shortFromEngine } = await host.evaluate(async (spkiText) => {
      const k = window.keysUnderTest;
      const publicKey = await k.importPublicKey(spkiText);
      // The engine's raw encrypt under an extractable copy of the same key, to
      // count how often it alone would have come out short.
      const rawPublic = await crypto.subtle.importKey('spki', Uint8Array.from(atob(spkiText), (c) => c.charCodeAt(0)),
        { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt']);
      const text = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
      const list = [];
      let short = 0;
      for (let i = 0; i < 1000; i++) {
        const session = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
        const raw = await crypto.subtle.exportKey('raw', session);
        list.push({ key: text(raw), wrapped: await k.encryptSessionKey(session, publicKey) });
        if ((await crypto.subtle.encrypt({ name: 'RSA-OAEP' }, rawPublic, raw)).byteLength < 256) short++;
      }
      return { wraps: list, shortFromEngine: short };
    }, spki);
    process.stdout.write(`# the engine's own encrypt came out short ${shortFromEngine} times in 1000\n`);
    assert.equal(wraps.length, 1000);
    for (const [i, { key, wrapped }] of wraps.entries()) {
      assert.equal(wrapped.length, 344, `wrap ${i}`);
      const plain = await subtle.decrypt({ name: 'RSA-OAEP' }, recipient.privateKey, Buffer.from(wrapped, 'base64'));
      assert.equal(b64(new Uint8Array(plain)), key, `wrap ${i}`);
    }
  });
});
