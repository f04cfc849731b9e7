// The key modules in real Chromium, outside the desktop host: keys live in
// memory for the life of the page and are gone after a reload; the exchange
// and message encryption work under the browser's own WebCrypto.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from '../support/static-server.mjs';
import { launchChromium } from '../support/chromium.mjs';

const sourceDir = process.env.KELVARIN_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PROBE_PAGE = '<!doctype html><meta charset="utf-8"><title>probe</title><p id="statusText"></p>';

let server;
let browser;
let page;
const consoleLines = [];

// Loads the client's key modules into the page as ES modules, with the
// session's key-pair start-up over a state of its own and the real status line.
const loadModules = () =>
  page.evaluate(async () => {
    const [storage, pair, cipher, identity, sessionState, ui] = await Promise.all([
      import('/keys/key-storage.js'),
      import('/keys/key-pair.js'),
      import('/keys/crypto.js'),
      import('/session/identity.js'),
      import('/session/session-state.js'),
      import('/ui/index.js'),
    ]);
    const log = console;
    const keyStorage = storage.createKeyStorage({ host: window.__KELVARIN_HOST__, log });
    const state = sessionState.createSessionState();
    const keys = pair.createKeyPairs({ keyStorage, log });
    const { generateKeyPair } = identity.createIdentity({ state, ui: ui.createInterface({ log }), keys, log });
    window.keysUnderTest = { keyStorage, state, generateKeyPair, ...cipher.createCrypto({ log, keyStorage }) };
  });

async function openPage() {
  await page.goto(`${server.url}probe.html`);
  await loadModules();
}

before(async () => {
  server = await startStaticServer(join(sourceDir, 'src'));
  browser = await launchChromium();
  page = await browser.newPage();
  await page.route('**/probe.html', (route) => route.fulfill({ contentType: 'text/html', body: PROBE_PAGE }));
  page.on('console', (msg) => consoleLines.push({ level: msg.type(), text: msg.text() }));
  page.on('pageerror', (error) => consoleLines.push({ level: 'pageerror', text: String(error) }));
  await openPage();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe('outside the desktop host', () => {
  test('keys are held in memory for the life of the page and lost on reload', async () => {
    consoleLines.length = 0;
    const first = await page.evaluate(async () => {
      const k = window.keysUnderTest;
      await k.generateKeyPair();
      const spki = await k.exportPublicKey(k.state.keyPair.publicKey);
      const reloaded = await k.keyStorage.loadKeyPair();
      const session = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
      const storedSession = await k.keyStorage.storeSessionKey('room-A', session);
      const loadedSession = await k.keyStorage.loadSessionKey('room-A');
      const raw = async (key) => Array.from(new Uint8Array(await crypto.subtle.exportKey('raw', key)));
      return {
        inHost: window.__KELVARIN_HOST__ !== undefined,
        keysReady: k.state.keysReady,
        status: document.getElementById('statusText').textContent,
        spki,
        reloadedSpki: await k.exportPublicKey(reloaded.publicKey),
        storedSession,
        sameSession: JSON.stringify(await raw(session)) === JSON.stringify(await raw(loadedSession)),
      };
    });
    assert.equal(first.inHost, false);
    assert.equal(first.keysReady, true);
    assert.equal(first.status, 'Ready to join a room');
    assert.equal(first.spki.length, 392);
    assert.equal(first.reloadedSpki, first.spki);
    assert.equal(first.storedSession, false);
    assert.equal(first.sameSession, true);
    const texts = consoleLines.map((l) => l.text);
    assert.ok(texts.includes('RSA keypair stored in memory (no persistent storage)'));
    assert.ok(texts.includes('📝 Session key stored in memory for room: room-A'));
    assert.ok(!consoleLines.some((l) => l.level === 'pageerror'), 'no uncaught page errors');

    await openPage();
    const second = await page.evaluate(async () => {
      const k = window.keysUnderTest;
      const before = { pair: await k.keyStorage.loadKeyPair(), session: await k.keyStorage.loadSessionKey('room-A') };
      await k.generateKeyPair();
      return {
        pairBefore: before.pair,
        sessionBefore: before.session,
        spki: await k.exportPublicKey(k.state.keyPair.publicKey),
        status: document.getElementById('statusText').textContent,
      };
    });
    assert.equal(second.pairBefore, null);
    assert.equal(second.sessionBefore, null);
    assert.notEqual(second.spki, first.spki, 'a new identity at every start outside the host');
    assert.equal(second.status, 'Ready to join a room', 'not the temporary-keys text');
  });

  test('the exchange and message encryption work under the browser engine', async () => {
    const result = await page.evaluate(async () => {
      const k = window.keysUnderTest;
      const rsa = { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' };
      const newcomer = await crypto.subtle.generateKey(rsa, true, ['encrypt', 'decrypt']);
      const stranger = await crypto.subtle.generateKey(rsa, true, ['encrypt', 'decrypt']);

      // The holder wraps the room key for the newcomer's announced public key.
      const roomKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
      const announced = await k.exportPublicKey(newcomer.publicKey);
      const wrapped = await k.encryptSessionKey(roomKey, await k.importPublicKey(announced));

      const received = await k.decryptSessionKey(newcomer.privateKey, wrapped);
      const sealed = await k.encryptMessage(roomKey, '  Grüße 😀  ');
      const opened = await k.decryptMessage(received, sealed.encrypted, sealed.iv);
      const tampered = await k.decryptMessage(
        received,
        sealed.encrypted,
        sealed.iv.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')),
      );

      const wrongMember = await k.decryptSessionKey(stranger.privateKey, wrapped).then(
        () => 'unwrapped',
        (e) => e.code,
      );

      const wrap = async (n) =>
        k.encryptSessionKey(
          await crypto.subtle.importKey('raw', new Uint8Array(n), 'AES-GCM', true, ['encrypt']),
          newcomer.publicKey,
        );
      const unwrap = (text) => k.decryptSessionKey(newcomer.privateKey, text);
      const rsaWrap = async (bytes) =>
        btoa(
          String.fromCharCode(
            ...new Uint8Array(await crypto.subtle.encrypt({ name: 'RSA-OAEP' }, newcomer.publicKey, bytes)),
          ),
        );
      // Longer than 32 bytes is no key; a plaintext short of 32 bytes is a
      // 32-byte key that lost leading zeros (as WebKit hands them out).
      const refused33 = await unwrap(await rsaWrap(new Uint8Array(33).fill(1))).then(
        () => 'unwrapped',
        (e) => e.code,
      );
      const padded24 = await unwrap(await rsaWrap(new Uint8Array(24).fill(1)));
      const padded24Raw = [...new Uint8Array(await crypto.subtle.exportKey('raw', padded24))];
      const accepted16 = (await unwrap(await wrap(16))).algorithm.length;

      return {
        announced: announced.length,
        wrapped: wrapped.length,
        iv: sealed.iv.length,
        opened,
        tampered,
        wrongMember,
        refused33,
        padded24: padded24Raw.join(''),
        accepted16,
      };
    });
    assert.deepEqual(result, {
      announced: 392,
      wrapped: 344,
      iv: 16,
      opened: 'Grüße 😀',
      tampered: '[Failed to decrypt message]',
      wrongMember: 'SESSION_KEY_DECRYPT_ERROR',
      refused33: 'SESSION_KEY_DECRYPT_ERROR',
      padded24: '0'.repeat(8) + '1'.repeat(24),
      accepted16: 128,
    });
  });
});
