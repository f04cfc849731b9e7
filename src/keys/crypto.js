// Session keys, public-key transport and message encryption.
//
// Rooms share one AES-GCM key; members hand it to each other wrapped with
// RSA-OAEP (SHA-256) under the recipient's public key, so the relay only ever
// sees public keys, wrapped keys and ciphertexts. Every failure is logged once
// here and raised as a RozidaRuroError with a fixed message; decryptMessage
// never fails and answers with fixed texts instead.
import { state } from '../session/state.js';
import { keyStorage, importAesKey } from './key-storage.js';
import { SecurityUtils, base64Encode, forgivingBase64Decode } from './security-utils.js';
import { RozidaRuroError } from './errors.js';
import { normaliseCiphertext, normaliseUnwrappedKey } from './rsa-oaep.js';

const RSA_OAEP = { name: 'RSA-OAEP', hash: 'SHA-256' };
const IV_BYTES = 12;
const TAG_BITS = 128;

export const DECRYPT_NO_KEY_TEXT = '[Encrypted message - failed to get decryption key]';
export const DECRYPT_BAD_FORMAT_TEXT = '[Invalid encrypted message format]';
export const DECRYPT_FAILED_TEXT = '[Failed to decrypt message]';

const subtle = () => globalThis.crypto.subtle;
const encodeBase64 = (buffer) => base64Encode(new Uint8Array(buffer));
// Received texts are checked with isValidBase64 before they are decoded, so
// decoding cannot fail where it is used below.
const decodeBase64 = forgivingBase64Decode;

export async function generateSessionKey() {
  try {
    console.log('🔧 Generating new session key...');
    const key = await subtle().generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    state.sessionKey = key;
    console.log('✅ Session key generated');

    const room = state.currentRoom;
    if (room) {
      console.log('💾 Storing newly generated session key...');
      await keyStorage.storeSessionKey(room, key);
      await keyStorage.forceSave();
      console.log('✅ Session key stored and saved successfully');
    } else {
      console.warn('⚠️ No current room - session key not stored');
    }
    return key;
  } catch (error) {
    console.error('❌ Failed to generate session key:', error);
    throw RozidaRuroError.fromCode('SESSION_KEY_ERROR');
  }
}

export async function exportPublicKey(key) {
  try {
    const spki = await subtle().exportKey('spki', key);
    return encodeBase64(spki);
  } catch (error) {
    console.error('Failed to export public key:', error);
    throw RozidaRuroError.fromCode('KEY_EXPORT_ERROR');
  }
}

export async function importPublicKey(keyString) {
  try {
    if (!SecurityUtils.isValidBase64(keyString)) throw new Error('Invalid base64 key format');
    return await subtle().importKey('spki', decodeBase64(keyString), RSA_OAEP, false, ['encrypt']);
  } catch (error) {
    console.error('Failed to import public key:', error);
    throw RozidaRuroError.fromCode('KEY_IMPORT_ERROR');
  }
}

export async function encryptSessionKey(sessionKey, publicKey) {
  try {
    const raw = new Uint8Array(await subtle().exportKey('raw', sessionKey));
    try {
      const wrapped = new Uint8Array(await subtle().encrypt({ name: 'RSA-OAEP' }, publicKey, raw));
      return base64Encode(normaliseCiphertext(wrapped, publicKey));
    } finally {
      raw.fill(0);
    }
  } catch (error) {
    console.error('Failed to encrypt session key:', error);
    throw RozidaRuroError.fromCode('SESSION_KEY_ENCRYPT_ERROR');
  }
}

export async function unwrapAesKeyWithRsa(privateKey, wrappedKeyBase64) {
  try {
    console.log('Attempting to unwrap AES key with RSA private key');
    if (!SecurityUtils.isValidBase64(wrappedKeyBase64)) throw new Error('Invalid base64 wrapped key format');
    // A wrapped key short of the modulus came from an engine that drops
    // leading zeros; engines that insist on the full length read it too.
    const ciphertext = normaliseCiphertext(decodeBase64(wrappedKeyBase64), privateKey);
    const decrypted = new Uint8Array(await subtle().decrypt({ name: 'RSA-OAEP' }, privateKey, ciphertext));
    const raw = normaliseUnwrappedKey(decrypted);
    let key;
    try {
      key = await importAesKey(raw);
    } finally {
      decrypted.fill(0);
      raw.fill(0);
    }
    console.log('AES key successfully unwrapped');
    return key;
  } catch (error) {
    console.error('Failed to unwrap AES key:', error);
    throw RozidaRuroError.fromCode('AES_UNWRAP_ERROR');
  }
}

export async function decryptSessionKey(encryptedKey) {
  try {
    console.log('🔓 Decrypting session key...');
    const privateKey = state.keyPair?.privateKey;
    if (!privateKey) throw new Error('No key pair available');
    const key = await unwrapAesKeyWithRsa(privateKey, encryptedKey);
    console.log('✅ Session key decrypted successfully');
    return key;
  } catch (error) {
    console.error('❌ Failed to decrypt session key:', error);
    throw RozidaRuroError.fromCode('SESSION_KEY_DECRYPT_ERROR');
  }
}

export async function encryptMessage(message) {
  const key = state.sessionKey;
  if (!key) throw RozidaRuroError.fromCode('NO_SESSION_KEY');
  try {
    const plaintext = new TextEncoder().encode(SecurityUtils.sanitizeInput(message));
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(IV_BYTES));
    const ciphertext = await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: TAG_BITS }, key, plaintext);
    return { encrypted: encodeBase64(ciphertext), iv: encodeBase64(iv) };
  } catch (error) {
    console.error('Failed to encrypt message:', error);
    throw RozidaRuroError.fromCode('MESSAGE_ENCRYPT_ERROR');
  }
}

export async function decryptMessage(encryptedData, ivString) {
  const key = state.sessionKey;
  if (!key) {
    console.log('No session key available for decryption');
    return DECRYPT_NO_KEY_TEXT;
  }
  if (!SecurityUtils.isValidBase64(encryptedData) || !SecurityUtils.isValidBase64(ivString)) {
    return DECRYPT_BAD_FORMAT_TEXT;
  }
  try {
    const plaintext = await subtle().decrypt(
      { name: 'AES-GCM', iv: decodeBase64(ivString), tagLength: TAG_BITS },
      key,
      decodeBase64(encryptedData),
    );
    // Replacement mode: invalid sequences become U+FFFD; a leading BOM is dropped.
    const text = new TextDecoder('utf-8').decode(plaintext);
    return SecurityUtils.sanitizeInput(text);
  } catch (error) {
    console.error('Failed to decrypt message:', error);
    return DECRYPT_FAILED_TEXT;
  }
}
