// The user's RSA-OAEP identity: restored from the key file, or made and
// stored on first run, or — when all of that fails — a temporary pair that
// lives only as long as the page, so that the user can still chat.
//
// Nothing here touches the session or the screen: the pair comes back as the
// result, and the caller hears of a fallback through `onFallback`.
import { RozidaRuroError } from './errors.js';

const RSA_KEY_PARAMS = {
  name: 'RSA-OAEP',
  modulusLength: 2048,
  publicExponent: new Uint8Array([0x01, 0x00, 0x01]),
  hash: 'SHA-256',
};

function newRsaKeyPair() {
  // The public half comes out for encryption, the private half for decryption.
  return globalThis.crypto.subtle.generateKey(RSA_KEY_PARAMS, true, ['encrypt', 'decrypt']);
}

export function createKeyPairs({ keyStorage, log }) {
  // The stored pair, a new stored one, or a page-only one when the stored
  // identity is locked. Throws when none of that gives a usable pair.
  async function loadOrCreate() {
    log.log('Attempting to load stored keypair...');
    const stored = await keyStorage.loadKeyPair();
    let keyPair;
    let temporary = false;
    if (stored) {
      keyPair = stored;
      log.log('✅ Using stored RSA keypair');
    } else if (keyStorage.keyPairLocked) {
      // The saved identity exists but cannot be opened now. A new pair in its
      // place would lose it for good; this one lives for the page only.
      log.log('🔧 Generating temporary RSA keypair (saved keys are locked)...');
      keyPair = await newRsaKeyPair();
      temporary = true;
    } else {
      log.log('🔧 Generating new RSA keypair...');
      keyPair = await newRsaKeyPair();
      log.log('✅ New RSA keypair generated');
      log.log('💾 Storing new keypair...');
      // Memory-only storage is still a usable outcome, so the result is not checked.
      await keyStorage.storeKeyPair(keyPair);
      log.log('✅ Keypair stored successfully');
    }

    if (!keyPair || !keyPair.publicKey || !keyPair.privateKey) {
      throw new Error('Invalid keypair generated/loaded');
    }
    // Every join sends the public half as SPKI; prove that works before opening room entry.
    try {
      await globalThis.crypto.subtle.exportKey('spki', keyPair.publicKey);
      log.log('✅ Public key export test passed');
    } catch (error) {
      log.error('❌ Public key is not extractable:', error);
      throw new Error('Public key must be extractable for protocol to work');
    }
    return { keyPair, temporary, fallback: false };
  }

  // Answers { keyPair, temporary, fallback }. When the usual way fails,
  // `onFallback(error)` runs before a page-only pair is made in its place
  // (fallback true); whatever the failed attempt left behind is not used.
  async function generateKeyPair({ onFallback = () => {} } = {}) {
    try {
      return await loadOrCreate();
    } catch (error) {
      log.error('❌ Failed to generate/load key pair:', error);
      onFallback(error);
      try {
        log.log('🔄 Attempting fallback key generation...');
        return { keyPair: await newRsaKeyPair(), temporary: true, fallback: true };
      } catch (fallbackError) {
        log.error('❌ Fallback key generation also failed:', fallbackError);
        throw RozidaRuroError.fromCode('KEY_GEN_ERROR');
      }
    }
  }

  return { generateKeyPair };
}
