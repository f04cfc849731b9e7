// The key file's life with a real gnome-keyring (private D-Bus session) in
// the real host under Xvfb, one data directory kept through a sequence of
// starts: unlocked, no Secret Service, locked with its unlock prompt
// cancelled, locked with the prompt left unanswered, unlocked again. The
// first identity must come back at the end, the sealed bytes must not change
// in between, each locked start must say so on screen, and every close must
// end the process within 2 s.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { injectKeyModules } from './keys-page.mjs';

const skip = !process.env.HOST_BIN && 'HOST_BIN is not set; run through ctest with the host built';
const { startHost } = skip ? {} : await import('../support/host.mjs');
const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A sanitized build checks for leaks at exit and may take longer.
const EXIT_LIMIT_MS = process.env.KELVARIN_SANITIZED ? 20000 : 2000;
const LOCKED_NOTICE_START = 'Your saved keys are locked.';
const UNOPENABLE_NOTICE_START = 'Your saved keys cannot be opened with this keyring';
const UNSAVED_NOTICE_START = 'Your keyring is locked, so your new keys are not saved yet.';

// Presses Escape on every unlock prompt that shows up on `display` until stopped.
function cancelPrompts(display) {
  let stopped = false;
  let cancelled = 0;
  const done = (async () => {
    while (!stopped) {
      const found = await run('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], {
        env: { ...process.env, DISPLAY: display },
      }).then((r) => r.stdout.split('\n').filter(Boolean), () => []);
      for (const window of found) {
        await run('xdotool', ['windowfocus', '--sync', window, 'key', 'Escape'], { env: { ...process.env, DISPLAY: display } })
          .then(() => cancelled++, () => {});
      }
      await sleep(100);
    }
  })();
  return {
    // Resolves once a prompt has been cancelled (false after `timeoutMs`).
    async waitForOne(timeoutMs = 15000) {
      const until = Date.now() + timeoutMs;
      while (cancelled === 0 && Date.now() < until) await sleep(50);
      return cancelled > 0;
    },
    async stop() { stopped = true; await done; return cancelled; },
  };
}

// Whether the unlock prompt is (or within a few seconds comes) up on `display`.
async function promptShown(display, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], {
      env: { ...process.env, DISPLAY: display },
    }).catch(() => ({ stdout: '' }));
    if (stdout.trim() !== '') return true;
    if (Date.now() > until) return false;
    await sleep(100);
  }
}

// One start: what the page's start-up made of the key file, then a few
// writes of the page's own (as a session in a room would make), then a close.
async function startAndLook(dataHome, options, { during = async () => {}, pageWrites = true } = {}) {
  const host = await startHost({ dataHome, readyTimeoutMs: 60000, ...options });
  try {
    await host.waitFor(() => Boolean(window.debugKelvarin?.getCurrentState().keysReady), { timeoutMs: 40000 });
    await injectKeyModules(host);
    await during(host);
    const seen = await host.evaluate(async (writes) => {
      const k = window.keysUnderTest;
      const pair = await k.keyStorage.loadKeyPair();
      const sessionKey = await k.keyStorage.loadSessionKey('kept-room');
      const raw = sessionKey && btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.exportKey('raw', sessionKey))));
      const identity = pair ? await k.exportPublicKey(pair.publicKey) : null;
      // The page's writes: a new key for a room it already had, and stand-in
      // keys through every store call that could replace the identity.
      if (writes) {
        const fresh = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
        await k.keyStorage.storeSessionKey('kept-room', fresh);
        const standIn = await crypto.subtle.generateKey(
          { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
          true, ['encrypt', 'decrypt']);
        await k.keyStorage.storeKeyPair(standIn);
      }
      const store = await window.__KELVARIN_HOST__.store.load('kelvarin-keys.json');
      const saveError = await store.save().then(
        () => null,
        (error) => String(error.message),
      );
      return {
        saveError,
        unsavedNotice: document.getElementById('keysUnsavedNotice')?.textContent ?? null,
        // (The status line itself may since read a connection error: no relay runs here.)
        keyPairLocked: k.keyStorage.keyPairLocked,
        notice: document.getElementById('keysLockedNotice')?.textContent ?? null,
        unopenableNotice: document.getElementById('keysUnopenableNotice')?.textContent ?? null,
        identity,
        sessionKey: raw,
      };
    }, pageWrites);
    const closedAt = Date.now();
    await host.closeWindow();
    assert.equal(await host.waitForExit(10000), 0);
    seen.exitMs = Date.now() - closedAt;
    process.stdout.write(`# ${options.secretService}${options.keyringLocked ? ' (locked)' : ''}: exited ${seen.exitMs} ms after the close\n`);
    return seen;
  } finally {
    await host.stop();
  }
}

// An unlocked start that leaves the identity and the room key 7,7,7,... sealed on disk.
const startSealed = (dataHome) =>
  startAndLook(dataHome, { secretService: 'keyring' }, {
    pageWrites: false,
    during: (host) => host.evaluate(async () => {
      const key = await crypto.subtle.importKey('raw', new Uint8Array(32).fill(7), { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
      await window.keysUnderTest.keyStorage.storeSessionKey('kept-room', key);
    }),
  });

const keyFileOf = (dataHome) => JSON.parse(readFileSync(join(dataHome, 'com.pellomarsin.kelvarin-desktop', 'kelvarin-keys.json'), 'utf8'));

describe('the key file with a real keyring', { skip }, () => {
  test('locked, absent or unanswered keyrings never cost the identity', async (t) => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-keyring-'));
    t.after(() => rmSync(dataHome, { recursive: true, force: true }));

    // Unlocked: the identity and a room's key are sealed on disk.
    const first = await startSealed(dataHome);
    assert.equal(first.keyPairLocked, false);
    assert.equal(first.notice, null);
    assert.ok(first.exitMs < EXIT_LIMIT_MS, `closed in ${first.exitMs} ms`);
    const sealed = keyFileOf(dataHome);
    assert.deepEqual(Object.keys(sealed.rsa_keypair.privateKey).sort(), ['protected', 'sealed']);
    assert.deepEqual(Object.keys(sealed['session_key_kept-room'].key).sort(), ['protected', 'sealed']);
    const sealedIdentity = JSON.stringify(sealed.rsa_keypair);
    const sealedRoom = JSON.stringify(sealed['session_key_kept-room']);
    const assertSealedUnchanged = (when) => {
      const now = keyFileOf(dataHome);
      assert.equal(JSON.stringify(now.rsa_keypair), sealedIdentity, `${when}: the sealed identity is unchanged`);
      assert.equal(JSON.stringify(now['session_key_kept-room']), sealedRoom, `${when}: the sealed room key is unchanged`);
    };

    const lockedRuns = [
      ['no Secret Service', { secretService: 'none' }],
      ['locked, prompt cancelled', { secretService: 'keyring', keyringLocked: true }, 'cancel'],
      ['locked, prompt unanswered', { secretService: 'keyring', keyringLocked: true }, 'ignore'],
    ];
    for (const [name, options, prompt] of lockedRuns) {
      let canceller;
      let prompted = false;
      const seen = await startAndLook(dataHome, options, {
        during: async (host) => {
          if (prompt === 'cancel') {
            canceller = cancelPrompts(host.display);
            // Cancelled while the host runs, not dismissed by its exit.
            await canceller.waitForOne();
          }
          if (prompt === 'ignore') prompted = await promptShown(host.display);
        },
      });
      const cancelled = canceller ? await canceller.stop() : 0;
      if (prompt === 'cancel') assert.ok(cancelled >= 1, `${name}: a prompt was shown and cancelled`);
      if (prompt === 'ignore') assert.ok(prompted, `${name}: the unlock prompt was up while the page ran`);
      assert.equal(seen.keyPairLocked, true, `${name}: the stored identity is seen as locked`);
      assert.equal(seen.identity, null, name);
      assert.ok(seen.notice?.startsWith(LOCKED_NOTICE_START), `${name}: notice shown (${seen.notice})`);
      assert.equal(seen.sessionKey, null, `${name}: the sealed room key is not usable in this run`);
      assert.ok(seen.exitMs < EXIT_LIMIT_MS, `${name}: closed in ${seen.exitMs} ms`);
      assertSealedUnchanged(name);
    }

    // A writer killed before its rename left a full copy behind.
    const dataDir = join(dataHome, 'com.pellomarsin.kelvarin-desktop');
    writeFileSync(join(dataDir, '.kelvarin-keys.json.tmp-Xk3j9Q'), JSON.stringify(sealed), { mode: 0o600 });

    // Unlocked again: the first identity and the room's key are back.
    const last = await startAndLook(dataHome, { secretService: 'keyring' }, { pageWrites: false });
    assert.equal(last.keyPairLocked, false);
    assert.equal(last.notice, null);
    assert.equal(last.sessionKey, Buffer.alloc(32, 7).toString('base64'));
    assert.ok(last.exitMs < EXIT_LIMIT_MS, `closed in ${last.exitMs} ms`);
    const spkiOf = async (jwk) => {
      const { webcrypto } = await import('node:crypto');
      const key = await webcrypto.subtle.importKey('jwk', jwk, { name: 'RSA-OAEP', hash: 'SHA-256' }, true, ['encrypt']);
      return Buffer.from(await webcrypto.subtle.exportKey('spki', key)).toString('base64');
    };
    assert.equal(last.identity, await spkiOf(sealed.rsa_keypair.publicKey), 'the first identity is back');
    assert.deepEqual(readdirSync(dataDir).filter((n) => n.includes('.tmp-')), [], 'no temporary file is left');
  });
});

describe('a first start with the keyring locked', { skip }, () => {
  test('nothing is written in the clear; the next unlocked start seals a new identity', async (t) => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-keyring-first-'));
    t.after(() => rmSync(dataHome, { recursive: true, force: true }));
    let canceller;
    const locked = await startAndLook(dataHome, { secretService: 'keyring', keyringLocked: true }, {
      pageWrites: false,
      during: async (host) => {
        canceller = cancelPrompts(host.display);
        await canceller.waitForOne();
      },
    });
    assert.ok((await canceller.stop()) >= 1, 'the unlock prompt was shown and cancelled');
    assert.equal(locked.keyPairLocked, false, 'there was nothing saved to be locked');
    assert.ok(locked.identity, 'the page runs on a key pair of its own');
    assert.ok(locked.unsavedNotice?.startsWith(UNSAVED_NOTICE_START), `told it is not saved (${locked.unsavedNotice})`);
    assert.match(locked.saveError ?? '', /waiting for the keyring: .*rsa_keypair/);
    const keyFile = join(dataHome, 'com.pellomarsin.kelvarin-desktop', 'kelvarin-keys.json');
    const written = existsSync(keyFile) ? readFileSync(keyFile, 'utf8') : '';
    assert.ok(!written.includes('"d"'), `no private key in the clear: ${written}`);

    const unlocked = await startAndLook(dataHome, { secretService: 'keyring' }, { pageWrites: false });
    assert.ok(unlocked.identity);
    assert.notEqual(unlocked.identity, locked.identity);
    assert.deepEqual(Object.keys(keyFileOf(dataHome).rsa_keypair.privateKey).sort(), ['protected', 'sealed']);
  });
});

describe('a first start with the keyring locked, unlocked while the app runs', { skip }, () => {
  test('the new identity goes into the file sealed, the notice goes away, and the next start keeps it', async (t) => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-keyring-unlock-'));
    t.after(() => rmSync(dataHome, { recursive: true, force: true }));
    const host = await startHost({ dataHome, secretService: 'keyring', keyringLocked: true, readyTimeoutMs: 60000 });
    let identity;
    try {
      await host.waitFor(() => Boolean(window.debugKelvarin?.getCurrentState().keysReady), { timeoutMs: 40000 });
      await host.waitFor(() => Boolean(document.getElementById('keysUnsavedNotice')), { timeoutMs: 20000 });
      assert.ok(await promptShown(host.display), 'the unlock prompt is up');
      // The user types the keyring's password into its prompt.
      const env = { ...process.env, DISPLAY: host.display };
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], { env });
      const prompt = stdout.split('\n').filter(Boolean)[0];
      await run('xdotool', ['windowfocus', '--sync', prompt, 'type', '--delay', '30', 'kelvarin-test'], { env });
      await run('xdotool', ['windowfocus', '--sync', prompt, 'key', 'Return'], { env });
      await host.waitFor(() => !document.getElementById('keysUnsavedNotice'), { timeoutMs: 30000 });
      await injectKeyModules(host);
      identity = await host.evaluate(async () => {
        const pair = await window.keysUnderTest.keyStorage.loadKeyPair();
        return window.keysUnderTest.exportPublicKey(pair.publicKey);
      });
      await host.closeWindow();
      assert.equal(await host.waitForExit(10000), 0);
    } finally {
      await host.stop();
    }
    assert.deepEqual(Object.keys(keyFileOf(dataHome).rsa_keypair.privateKey).sort(), ['protected', 'sealed']);
    const next = await startAndLook(dataHome, { secretService: 'keyring' }, { pageWrites: false });
    assert.equal(next.identity, identity, 'the identity made while the keyring was locked is kept');
    assert.equal(next.unsavedNotice, null);
  });
});

describe('a keyring that no longer holds the key file\'s key', { skip }, () => {
  test('the old identity is set aside in the file, a new one is sealed and kept, and the user is told', async (t) => {
    const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-keyring-reset-'));
    t.after(() => rmSync(dataHome, { recursive: true, force: true }));
    const first = await startSealed(dataHome);
    assert.ok(first.identity);
    const before = keyFileOf(dataHome);

    // The user's keyring is reset: a new login keyring, without the key file's wrapping key.
    rmSync(join(dataHome, 'keyrings'), { recursive: true, force: true });
    const reset = await startAndLook(dataHome, { secretService: 'keyring' }, { pageWrites: false });
    assert.equal(reset.keyPairLocked, false, 'not locked: it will never open here');
    assert.equal(reset.notice, null);
    assert.ok(reset.unopenableNotice?.startsWith(UNOPENABLE_NOTICE_START), `notice shown (${reset.unopenableNotice})`);
    assert.ok(reset.identity && reset.identity !== first.identity, 'a new identity');
    assert.equal(reset.sessionKey, null, 'the old room key reads as none (members hand it over again)');
    const after = keyFileOf(dataHome);
    assert.deepEqual(after['unopenable/rsa_keypair'], before.rsa_keypair, 'the old identity is kept, byte for byte');
    assert.deepEqual(Object.keys(after.rsa_keypair.privateKey).sort(), ['protected', 'sealed']);
    assert.notDeepEqual(after.rsa_keypair, before.rsa_keypair);
    assert.deepEqual(after['session_key_kept-room'], before['session_key_kept-room'], 'not replaced, so not moved');

    const next = await startAndLook(dataHome, { secretService: 'keyring' }, { pageWrites: false });
    assert.equal(next.identity, reset.identity, 'the new identity is kept');
    assert.equal(next.unopenableNotice, null);
    assert.deepEqual(keyFileOf(dataHome)['unopenable/rsa_keypair'], before.rsa_keypair);
  });
});

describe('ending the host while the keyring waits on its prompt', { skip }, () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} ends it within 2 s`, async (t) => {
      const dataHome = mkdtempSync(join(tmpdir(), 'kelvarin-keyring-signal-'));
      t.after(() => rmSync(dataHome, { recursive: true, force: true }));
      // A sealed key file first, so the next start has something to open.
      const first = await startHost({ dataHome, secretService: 'keyring', readyTimeoutMs: 60000 });
      try {
        await first.waitFor(() => Boolean(window.debugKelvarin?.getCurrentState().keysReady), { timeoutMs: 40000 });
        await first.closeWindow();
        assert.equal(await first.waitForExit(10000), 0);
      } finally {
        await first.stop();
      }

      const host = await startHost({ dataHome, secretService: 'keyring', keyringLocked: true, readyTimeoutMs: 60000 });
      try {
        await host.waitFor(() => Boolean(window.debugKelvarin?.getCurrentState().keysReady), { timeoutMs: 40000 });
        assert.ok(await promptShown(host.display), 'the unlock prompt is up');
        const sentAt = Date.now();
        process.kill(host.pid, signal);
        assert.equal(await host.waitForExit(10000), 0);
        const took = Date.now() - sentAt;
        assert.ok(took < EXIT_LIMIT_MS, `ended ${took} ms after ${signal}`);
      } finally {
        // Everything it started is gone before its data directory is removed.
        await host.stop();
      }
    });
  }
});
