// Key persistence in the real desktop host (WebKitGTK under Xvfb, one data
// directory per scenario): the start-up's key pair is written to the key file
// and restored on the next start, faulty records are replaced, and session
// keys survive a restart, with or without a Secret Service.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { webcrypto } from 'node:crypto';
import { injectKeyModules, readKeyFile, tryReadKeyFile } from './keys-page.mjs';

// The host binary and its harness come together; without them there is nothing to run.
const skip = !process.env.HOST_BIN && 'HOST_BIN is not set; run through ctest with the host built';
const { startHost, APP_IDENTIFIER, KEY_FILE_NAME } = skip ? {} : await import('../support/host.mjs');
const subtle = webcrypto.subtle;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freshDataHome() {
  return mkdtempSync(join(tmpdir(), 'kelvarin-keys-host-'));
}

async function startReady(dataHome, options = {}) {
  // Generous: on a loaded machine a cold WebKit start can take tens of seconds.
  const host = await startHost({ dataHome, readyTimeoutMs: 60000, ...options });
  try {
    // The page's own start-up prepares the key pair; wait until it is usable.
    await host.waitFor(() => Boolean(window.debugKelvarin && window.debugKelvarin.getCurrentState().keysReady), {
      timeoutMs: 30000,
    });
    await injectKeyModules(host);
    return host;
  } catch (error) {
    await stopHost(host);
    throw error;
  }
}

// A WebKit helper process can still be writing its shader cache when the
// harness removes its scratch directory. That leftover must not hide the
// scenario's own outcome, so it is removed with retries and otherwise reported.
async function stopHost(host) {
  try {
    await host.stop();
  } catch (error) {
    const scratch = error.code === 'ENOTEMPTY' && String(error.path).match(/^(.*\/kelvarin-host-run-[^/]+)/)?.[1];
    if (!scratch) throw error;
    try {
      rmSync(scratch, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
    } catch (again) {
      process.stderr.write(`could not remove ${scratch}: ${again.message}\n`);
    }
  }
}

// Closes the window like the user does, so the store writes the file at exit.
async function closeAndStop(host) {
  try {
    await host.closeWindow();
    assert.equal(await host.waitForExit(15000), 0);
  } finally {
    await stopHost(host);
  }
}

async function waitForKeyFile(host, predicate, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const content = tryReadKeyFile(host);
    if (content && predicate(content)) return content;
    if (Date.now() > until) throw new Error(`key file did not reach the expected state: ${JSON.stringify(content && Object.keys(content))}`);
    await sleep(50);
  }
}

// SPKI text of the pair keyStorage restores in the page.
const restoredIdentity = (host) =>
  host.evaluate(async () => {
    const k = window.keysUnderTest;
    const pair = await k.keyStorage.loadKeyPair();
    if (!pair) return null;
    const privateExport = await crypto.subtle.exportKey('jwk', pair.privateKey).then(() => 'exported', () => 'refused');
    return { spki: await k.exportPublicKey(pair.publicKey), privateExport };
  });

async function spkiOfJwk(jwk) {
  const key = await subtle.importKey('jwk', jwk, { name: 'RSA-OAEP', hash: 'SHA-256' }, true, ['encrypt']);
  return Buffer.from(await subtle.exportKey('spki', key)).toString('base64');
}

function writeLegacyKeyFile(dataHome, content) {
  const dir = join(dataHome, APP_IDENTIFIER);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, KEY_FILE_NAME), JSON.stringify(content, null, 2), { mode: 0o600 });
}

describe('the RSA identity in the real host', { skip }, () => {
  test('first start writes rsa_keypair; the next start restores the same public key', async () => {
    const dataHome = freshDataHome();
    try {
      const first = await startReady(dataHome);
      let spki;
      try {
        const file = await waitForKeyFile(first, (c) => c.rsa_keypair && c.rsa_keypair.publicKey);
        assert.deepEqual(Object.keys(file), ['rsa_keypair'], 'a first run writes the key pair record only');
        const { publicKey, timestamp } = file.rsa_keypair;
        assert.equal(publicKey.kty, 'RSA');
        assert.equal(publicKey.alg, 'RSA-OAEP-256');
        assert.deepEqual(publicKey.key_ops, ['encrypt']);
        assert.ok(Number.isInteger(timestamp));
        spki = await spkiOfJwk(publicKey);
        const restored = await restoredIdentity(first);
        assert.equal(restored.spki, spki, 'the page reads back the pair the file holds');
        assert.equal(restored.privateExport, 'refused', 'a restored private key is not extractable');
      } finally {
        await closeAndStop(first);
      }

      const second = await startReady(dataHome);
      try {
        assert.equal((await restoredIdentity(second)).spki, spki);
        assert.equal(await spkiOfJwk(readKeyFile(second).rsa_keypair.publicKey), spki, 'the record was not replaced');
      } finally {
        await closeAndStop(second);
      }
    } finally {
      rmSync(dataHome, { recursive: true, force: true });
    }
  });

  test('a faulty rsa_keypair record is replaced by a new pair', async () => {
    const pair = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    const publicKey = await subtle.exportKey('jwk', pair.publicKey);
    const privateKey = await subtle.exportKey('jwk', pair.privateKey);
    const faulty = {
      'private key not a key': { publicKey, privateKey: { kty: 'RSA', n: 'AQAB', e: 'AQAB', d: 'AQAB' }, timestamp: 1 },
      'alg RSA-OAEP (SHA-1)': { publicKey: { ...publicKey, alg: 'RSA-OAEP' }, privateKey: { ...privateKey, alg: 'RSA-OAEP' }, timestamp: 1 },
      'public half only': { publicKey, timestamp: 1 },
    };
    for (const [name, record] of Object.entries(faulty)) {
      const dataHome = freshDataHome();
      writeLegacyKeyFile(dataHome, { rsa_keypair: record, session_key_keep: { key: Buffer.alloc(32, 5).toString('base64'), roomId: 'keep', timestamp: 1 } });
      const host = await startReady(dataHome);
      try {
        const file = await waitForKeyFile(host, (c) => c.rsa_keypair?.publicKey?.n && c.rsa_keypair.publicKey.n !== publicKey.n);
        const restored = await restoredIdentity(host);
        assert.ok(restored, `${name}: the new record loads`);
        assert.equal(restored.spki, await spkiOfJwk(file.rsa_keypair.publicKey), name);
        assert.ok(file.session_key_keep, `${name}: other records are kept`);
      } finally {
        await closeAndStop(host);
        rmSync(dataHome, { recursive: true, force: true });
      }
    }
  });
});

describe('session keys across a restart in the real host', { skip }, () => {
  for (const secretService of ['none', 'keyring']) {
    test(`stored keys come back after a restart (secret service: ${secretService})`, async () => {
      const dataHome = freshDataHome();
      try {
        const first = await startReady(dataHome, { secretService });
        let stored;
        try {
          stored = await first.evaluate(async () => {
            const k = window.keysUnderTest;
            const raw = async (key) => btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.exportKey('raw', key))));
            const key256 = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
            const key128 = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 128 }, true, ['encrypt', 'decrypt']);
            return {
              results: [await k.keyStorage.storeSessionKey('room-256', key256), await k.keyStorage.storeSessionKey('room_128', key128)],
              key256: await raw(key256),
              key128: await raw(key128),
            };
          });
          assert.deepEqual(stored.results, [true, true], 'both went to the key file');
        } finally {
          await closeAndStop(first);
        }

        const bytes = readFileSync(join(dataHome, APP_IDENTIFIER, KEY_FILE_NAME), 'utf8');
        const file = JSON.parse(bytes);
        assert.equal(file['session_key_room-256'].roomId, 'room-256');
        assert.equal(file.session_key_room_128.roomId, 'room_128');
        if (secretService === 'keyring') {
          assert.ok(!bytes.includes(stored.key256) && !bytes.includes(stored.key128), 'session keys are not on disk in the clear');
        } else {
          assert.equal(statSync(join(dataHome, APP_IDENTIFIER, KEY_FILE_NAME)).mode & 0o777, 0o600);
        }

        const second = await startReady(dataHome, { secretService });
        try {
          const loaded = await second.evaluate(async () => {
            const k = window.keysUnderTest;
            const raw = async (key) => key && btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.exportKey('raw', key))));
            const result = { key256: await raw(await k.keyStorage.loadSessionKey('room-256')), key128: await raw(await k.keyStorage.loadSessionKey('room_128')) };
            await k.keyStorage.clearSessionKey('room_128');
            return result;
          });
          assert.deepEqual(loaded, { key256: stored.key256, key128: stored.key128 });
        } finally {
          await closeAndStop(second);
        }
        const after = JSON.parse(readFileSync(join(dataHome, APP_IDENTIFIER, KEY_FILE_NAME), 'utf8'));
        assert.ok(after['session_key_room-256'], 'the other room stays');
        assert.equal(after.session_key_room_128, undefined, 'a cleared record is gone from the file');
      } finally {
        rmSync(dataHome, { recursive: true, force: true });
      }
    });
  }
});
