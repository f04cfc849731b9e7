// Key persistence: the RSA key pair and every room's session key, kept in the
// key file through the desktop host's key-value store, or in memory for the
// life of the page when there is no host or its store fails.
//
// Each operation decides on its own whether the persistent path is usable, so
// one failed call never pins later ones to memory. Load operations never fail;
// store operations fail only when the key itself cannot be exported.
import { isRunningInDesktopHost } from '../session/state.js';
import { base64Encode, forgivingBase64Decode } from './security-utils.js';
import { showKeysLockedNotice } from '../ui/notice.js';

const KEY_FILE_NAME = 'kelvarin-keys.json';
const KEY_PAIR_RECORD = 'rsa_keypair';
const RSA_IMPORT_PARAMS = { name: 'RSA-OAEP', hash: 'SHA-256' };
// AES-128 and AES-256 only; 192-bit keys are refused even where the platform
// would take them, so every client can use every stored key.
const ACCEPTED_AES_KEY_BYTES = new Set([16, 32]);

const subtle = () => globalThis.crypto.subtle;
const sessionKeyRecord = (roomId) => `session_key_${roomId}`;

function hostStoreService() {
  const host = globalThis.window?.__KELVARIN_HOST__;
  const store = host?.store;
  return store && typeof store.load === 'function' ? store : null;
}

// Once, when the client logic loads inside the host: say whether keys will
// persist. Only looks; the key file is opened by the first keyStorage call.
function probeHostStore() {
  if (!isRunningInDesktopHost) return;
  try {
    if (hostStoreService()) console.log('✅ Running inside the desktop host with persistent key storage');
    else console.warn('⚠️ Host key-value store is not available - keys will be kept in memory only');
  } catch (error) {
    console.warn('⚠️ Host key-value store is not available:', error);
  }
}

// The store answers undefined for an absent key; a stored JSON null counts as absent too.
const present = (value) => value !== undefined && value !== null;

// A secret the host keeps sealed because it cannot open it now (keyring
// locked, absent or not answering): {"protected": scheme, "sealed": bytes}.
// Such a record is stored but locked, never "not stored": the host keeps it
// on disk until it opens, and the page must not put a new identity in its
// place.
export function isSealedSecret(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    Object.keys(value).length === 2 &&
    typeof value.protected === 'string' &&
    typeof value.sealed === 'string'
  );
}

// Raw bytes to a session key; unwrapping uses it too, so a key read from the
// file and one received from a member obey the same size rule.
export async function importAesKey(rawBytes) {
  const length = rawBytes.byteLength;
  if (!ACCEPTED_AES_KEY_BYTES.has(length)) {
    throw new RangeError(`AES key must be 16 or 32 bytes, got ${length}`);
  }
  return subtle().importKey('raw', rawBytes, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
}

export const keyStorage = {
  _memoryKeys: null,
  _sessionKeys: new Map(),
  // Set for the life of the page once the stored key pair was found locked.
  keyPairLocked: false,

  _foundLocked(what) {
    console.warn(`🔒 ${what} is locked in the key file - kept there until the keyring is unlocked`);
    showKeysLockedNotice();
  },

  async initHostStore() {
    if (!isRunningInDesktopHost) return null;
    try {
      const service = hostStoreService();
      if (!service) return null;
      const handle = await service.load(KEY_FILE_NAME);
      return handle ?? null;
    } catch (error) {
      console.warn('⚠️ Failed to initialise persistent store:', error);
      return null;
    }
  },

  async storeKeyPair(keyPair) {
    let record;
    try {
      const [publicKey, privateKey] = await Promise.all([
        subtle().exportKey('jwk', keyPair.publicKey),
        subtle().exportKey('jwk', keyPair.privateKey),
      ]);
      record = { privateKey, publicKey, timestamp: Date.now() };
    } catch (error) {
      console.error('Failed to store keypair:', error);
      throw error;
    }

    // Never in place of a locked identity: this pair lives in memory only.
    if (isRunningInDesktopHost && !this.keyPairLocked) {
      try {
        const store = await this.initHostStore();
        if (store) {
          await store.set(KEY_PAIR_RECORD, record);
          console.log('✅ RSA keypair stored in persistent store');
          return true;
        }
      } catch (error) {
        console.warn('⚠️ Persistent store failed, using memory instead:', error);
      }
    }

    this._memoryKeys = record;
    console.log('RSA keypair stored in memory (no persistent storage)');
    return false;
  },

  async loadKeyPair() {
    let record = null;
    if (isRunningInDesktopHost) {
      try {
        const store = await this.initHostStore();
        if (store) {
          const value = await store.get(KEY_PAIR_RECORD);
          if (present(value) && isSealedSecret(value.privateKey)) {
            this.keyPairLocked = true;
            this._foundLocked('Stored RSA keypair');
          } else if (present(value)) {
            record = value;
            console.log('✅ RSA keypair loaded from persistent store');
          }
        }
      } catch (error) {
        console.warn('⚠️ Failed to read persistent store:', error);
      }
    }
    if (!present(record) && this._memoryKeys) {
      record = this._memoryKeys;
      console.log('RSA keypair loaded from memory');
    }
    if (!present(record) || !present(record.publicKey) || !present(record.privateKey)) {
      console.log('No stored keypair found');
      return null;
    }

    try {
      const publicKey = await subtle().importKey('jwk', record.publicKey, RSA_IMPORT_PARAMS, true, ['encrypt']);
      const privateKey = await subtle().importKey('jwk', record.privateKey, RSA_IMPORT_PARAMS, false, ['decrypt']);
      return { publicKey, privateKey };
    } catch (error) {
      console.error('Failed to load keypair:', error);
      return null;
    }
  },

  async storeSessionKey(roomId, sessionKey) {
    let record;
    try {
      const raw = new Uint8Array(await subtle().exportKey('raw', sessionKey));
      record = { key: base64Encode(raw), roomId, timestamp: Date.now() };
      raw.fill(0);
    } catch (error) {
      console.error('❌ Critical error storing session key:', error);
      throw error;
    }

    let stored = false;
    if (isRunningInDesktopHost) {
      try {
        const store = await this.initHostStore();
        if (store) {
          const recordKey = sessionKeyRecord(roomId);
          await store.set(recordKey, record);
          console.log('💾 Session key stored in persistent store for room:', roomId);
          const readBack = await store.get(recordKey);
          if (!present(readBack)) throw new Error('Session key storage verification failed');
          stored = true;
        }
      } catch (error) {
        console.warn('⚠️ Failed to store session key in persistent store:', error);
      }
    }

    if (!stored) {
      this._sessionKeys.set(roomId, record);
      console.log('📝 Session key stored in memory for room:', roomId);
    }
    return stored;
  },

  async loadSessionKey(roomId) {
    let record = null;
    if (isRunningInDesktopHost) {
      try {
        const store = await this.initHostStore();
        if (store) {
          const value = await store.get(sessionKeyRecord(roomId));
          if (present(value) && isSealedSecret(value.key)) {
            this._foundLocked(`Stored session key for room ${roomId}`);
          } else if (present(value)) {
            record = value;
            console.log('✅ Session key loaded from persistent store for room:', roomId);
          }
        }
      } catch (error) {
        console.warn('⚠️ Failed to load session key from persistent store:', error);
      }
    }
    if (!present(record) && this._sessionKeys.has(roomId)) {
      record = this._sessionKeys.get(roomId);
      console.log('📝 Session key loaded from memory for room:', roomId);
    }
    if (!present(record) || !present(record.key) || record.key === '') {
      console.log('❌ No stored session key found for room:', roomId);
      return null;
    }

    try {
      const raw = forgivingBase64Decode(record.key);
      if (!raw) throw new TypeError('Stored session key is not Base64 text');
      let key;
      try {
        key = await importAesKey(raw);
      } finally {
        raw.fill(0);
      }
      console.log('✅ Session key successfully imported for room:', roomId);
      return key;
    } catch (error) {
      console.error(`❌ Failed to load session key for room ${roomId}:`, error);
      return null;
    }
  },

  async clearSessionKey(roomId) {
    try {
      if (isRunningInDesktopHost) {
        try {
          const store = await this.initHostStore();
          if (store) {
            await store.delete(sessionKeyRecord(roomId));
            console.log('🗑️ Session key cleared from persistent store for room:', roomId);
          }
        } catch (error) {
          console.warn('⚠️ Failed to clear persistent store:', error);
        }
      }
      if (this._sessionKeys.has(roomId)) {
        this._sessionKeys.delete(roomId);
        console.log('🗑️ Session key cleared from memory for room:', roomId);
      }
    } catch (error) {
      console.error(`❌ Failed to clear session key for room ${roomId}:`, error);
    }
  },

  // The host's store writes the key file by itself shortly after each change
  // and at exit; there is nothing to flush from here.
  async forceSave() {
    return true;
  },
};

probeHostStore();
