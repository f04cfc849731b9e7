// Session keys, public-key transport and message encryption.
//
// Rooms share one AES-GCM key; members hand it to each other wrapped with
// RSA-OAEP (SHA-256) under the recipient's public key, so the relay only ever
// sees public keys, wrapped keys and ciphertexts. Every failure is logged once
// here and raised as a RozidaRuroError with a fixed message; decryptMessage
// never fails and answers with fixed texts instead.
//
// Each operation works on the keys it is handed; the caller owns them.
import { importAesKey } from './key-storage.js';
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

// The operations, logging through `log`; `keyStorage` keeps new room keys.
export function createCrypto({ log, keyStorage }) {
  // A new room key. `adopt` takes it as soon as it exists and answers the
  // room it is kept for (none: not stored), so a failed store still leaves
  // the caller holding the key, and the room is the one current by then.
  async function generateSessionKey(adopt = () => null) {
    try {
      log.log('🔧 Generating new session key...');
      const key = await subtle().generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
      const room = adopt(key);
      log.log('✅ Session key generated');

      if (room) {
        log.log('💾 Storing newly generated session key...');
        await keyStorage.storeSessionKey(room, key);
        await keyStorage.forceSave();
        log.log('✅ Session key stored and saved successfully');
      } else {
        log.warn('⚠️ No current room - session key not stored');
      }
      return key;
    } catch (error) {
      log.error('❌ Failed to generate session key:', error);
      throw RozidaRuroError.fromCode('SESSION_KEY_ERROR');
    }
  }

  async function exportPublicKey(key) {
    try {
      const spki = await subtle().exportKey('spki', key);
      return encodeBase64(spki);
    } catch (error) {
      log.error('Failed to export public key:', error);
      throw RozidaRuroError.fromCode('KEY_EXPORT_ERROR');
    }
  }

  async function importPublicKey(keyString) {
    try {
      if (!SecurityUtils.isValidBase64(keyString)) throw new Error('Invalid base64 key format');
      return await subtle().importKey('spki', decodeBase64(keyString), RSA_OAEP, false, ['encrypt']);
    } catch (error) {
      log.error('Failed to import public key:', error);
      throw RozidaRuroError.fromCode('KEY_IMPORT_ERROR');
    }
  }

  async function encryptSessionKey(sessionKey, publicKey) {
    try {
      const raw = new Uint8Array(await subtle().exportKey('raw', sessionKey));
      try {
        const wrapped = new Uint8Array(await subtle().encrypt({ name: 'RSA-OAEP' }, publicKey, raw));
        return base64Encode(normaliseCiphertext(wrapped, publicKey));
      } finally {
        raw.fill(0);
      }
    } catch (error) {
      log.error('Failed to encrypt session key:', error);
      throw RozidaRuroError.fromCode('SESSION_KEY_ENCRYPT_ERROR');
    }
  }

  async function unwrapAesKeyWithRsa(privateKey, wrappedKeyBase64) {
    try {
      log.log('Attempting to unwrap AES key with RSA private key');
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
      log.log('AES key successfully unwrapped');
      return key;
    } catch (error) {
      log.error('Failed to unwrap AES key:', error);
      throw RozidaRuroError.fromCode('AES_UNWRAP_ERROR');
    }
  }

  async function decryptSessionKey(privateKey, encryptedKey) {
    try {
      log.log('🔓 Decrypting session key...');
      if (!privateKey) throw new Error('No key pair available');
      const key = await unwrapAesKeyWithRsa(privateKey, encryptedKey);
      log.log('✅ Session key decrypted successfully');
      return key;
    } catch (error) {
      log.error('❌ Failed to decrypt session key:', error);
      throw RozidaRuroError.fromCode('SESSION_KEY_DECRYPT_ERROR');
    }
  }

  async function encryptMessage(key, message) {
    if (!key) throw RozidaRuroError.fromCode('NO_SESSION_KEY');
    try {
      const plaintext = new TextEncoder().encode(SecurityUtils.sanitizeInput(message));
      const iv = globalThis.crypto.getRandomValues(new Uint8Array(IV_BYTES));
      const ciphertext = await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: TAG_BITS }, key, plaintext);
      return { encrypted: encodeBase64(ciphertext), iv: encodeBase64(iv) };
    } catch (error) {
      log.error('Failed to encrypt message:', error);
      throw RozidaRuroError.fromCode('MESSAGE_ENCRYPT_ERROR');
    }
  }

  async function decryptMessage(key, encryptedData, ivString) {
    if (!key) {
      log.log('No session key available for decryption');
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
      log.error('Failed to decrypt message:', error);
      return DECRYPT_FAILED_TEXT;
    }
  }

  return {
    generateSessionKey,
    exportPublicKey,
    importPublicKey,
    encryptSessionKey,
    unwrapAesKeyWithRsa,
    decryptSessionKey,
    encryptMessage,
    decryptMessage,
  };
}
