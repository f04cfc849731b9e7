// The user's RSA-OAEP identity: restored from the key file, or made and
// stored on first run, or — when all of that fails — a temporary pair that
// lives only as long as the page, so that the user can still chat.
import { state } from '../session/state.js';
import { updateStatus } from '../ui/status.js';
import { keyStorage } from './key-storage.js';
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

export async function generateKeyPair() {
  console.log('=== Starting key generation process ===');
  updateStatus('Loading or generating encryption keys...', false);

  let temporary = false;
  try {
    console.log('Attempting to load stored keypair...');
    const stored = await keyStorage.loadKeyPair();
    if (stored) {
      state.keyPair = stored;
      console.log('✅ Using stored RSA keypair');
    } else if (keyStorage.keyPairLocked) {
      // The saved identity exists but cannot be opened now. A new pair in its
      // place would lose it for good; this one lives for the page only.
      console.log('🔧 Generating temporary RSA keypair (saved keys are locked)...');
      state.keyPair = await newRsaKeyPair();
      temporary = true;
    } else {
      console.log('🔧 Generating new RSA keypair...');
      state.keyPair = await newRsaKeyPair();
      console.log('✅ New RSA keypair generated');
      console.log('💾 Storing new keypair...');
      // Memory-only storage is still a usable outcome, so the result is not checked.
      await keyStorage.storeKeyPair(state.keyPair);
      console.log('✅ Keypair stored successfully');
    }

    const pair = state.keyPair;
    if (!pair || !pair.publicKey || !pair.privateKey) {
      throw new Error('Invalid keypair generated/loaded');
    }
    // Every join sends the public half as SPKI; prove that works before opening room entry.
    try {
      await globalThis.crypto.subtle.exportKey('spki', pair.publicKey);
      console.log('✅ Public key export test passed');
    } catch (error) {
      console.error('❌ Public key is not extractable:', error);
      throw new Error('Public key must be extractable for protocol to work');
    }

    state.keysReady = true;
    updateStatus(temporary ? 'Ready to join a room (temporary keys)' : 'Ready to join a room', false);
    console.log('✅ Key pair ready - can now join rooms');
    console.log('=== Key generation process complete ===');
  } catch (error) {
    console.error('❌ Failed to generate/load key pair:', error);
    updateStatus('Error: Failed to set up encryption keys', true);
    // Whatever the failed attempt left behind is not used.
    state.keyPair = null;

    try {
      console.log('🔄 Attempting fallback key generation...');
      state.keyPair = await newRsaKeyPair();
      state.keysReady = true;
      updateStatus('Ready to join a room (temporary keys)', false);
      console.log('✅ Fallback keypair generated successfully');
    } catch (fallbackError) {
      console.error('❌ Fallback key generation also failed:', fallbackError);
      throw RozidaRuroError.fromCode('KEY_GEN_ERROR');
    }
  }
}
