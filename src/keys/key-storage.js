// Key persistence: the RSA key pair and every room's session key, kept in the
// key file through the desktop host's key-value store, or in memory for the
// life of the page when there is no host or its store fails.
//
// Each operation decides on its own whether the persistent path is usable, so
// one failed call never pins later ones to memory. Load operations never fail;
// store operations fail only when the key itself cannot be exported.
import { base64Encode, forgivingBase64Decode } from './security-utils.js';

const KEY_FILE_NAME = 'kelvarin-keys.json';
const KEY_PAIR_RECORD = 'rsa_keypair';
const RSA_IMPORT_PARAMS = { name: 'RSA-OAEP', hash: 'SHA-256' };
// AES-128 and AES-256 only; 192-bit keys are refused even where the platform
// would take them, so every client can use every stored key.
const ACCEPTED_AES_KEY_BYTES = new Set([16, 32]);

const subtle = () => globalThis.crypto.subtle;
const sessionKeyRecord = (roomId) => `session_key_${roomId}`;

function storeServiceOf(host) {
  const store = host?.store;
  return store && typeof store.load === 'function' ? store : null;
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

// A sealed secret the host's keyring answered for but cannot open (the
// keyring was reset, or the file came from another machine): the host adds
// `"unopenable": true` to the two members. It never will open here, so it
// counts as absent: new keys are made and stored, and the host moves the old
// bytes aside in the key file when they replace it.
export function isUnopenableSecret(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value) || value.unopenable !== true) return false;
  const sealed = { ...value };
  delete sealed.unopenable;
  return isSealedSecret(sealed);
}

// The host's save() fails with one of these texts. Values it keeps but cannot
// put into the file yet because the keyring exists and cannot seal them now
// (locked, its prompt dismissed): followed by their record keys; never
// written plain, they go into the file once it can. A write of the file that
// failed (a full disk, a directory that cannot be written): followed by the
// file and the system's reason; the host tries again by itself. Either way
// what is not in the file is lost if the app closes first.
const HELD_FOR_KEYRING = 'not written yet, waiting for the keyring:';
const WRITE_FAILED = 'cannot write ';

// What keeps this run's records out of the key file, as the store's save()
// tells it: `held`, the record keys waiting for the keyring; `failure`, why
// the file cannot be written (null when it can). A host whose store cannot
// save on demand, or a save failing otherwise, reports nothing.
async function unsavedIn(store) {
  const nothing = { held: [], failure: null };
  if (typeof store.save !== 'function') return nothing;
  try {
    await store.save();
    return nothing;
  } catch (error) {
    const text = String(error?.message ?? error);
    const heldAt = text.indexOf(HELD_FOR_KEYRING);
    if (heldAt >= 0) {
      return {
        held: text
          .slice(heldAt + HELD_FOR_KEYRING.length)
          .trim()
          .split(/\s+/),
        failure: null,
      };
    }
    // "cannot write <file>: <what was done>: <the system's reason>"
    if (text.includes(WRITE_FAILED)) return { held: [], failure: text.slice(text.lastIndexOf(': ') + 2) || text };
    return nothing;
  }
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

// The key persistence facade. `host` is the desktop host's bridge (none in a
// plain browser); `onLocked` hears of every record found locked,
// `onUnopenable` of a stored identity the keyring cannot open, `onUnsaved` of
// a new identity the keyring cannot seal yet, and `onUnwritable` (with the
// reason) of new keys kept from the file because it cannot be written, so the
// caller can tell the user.
export function createKeyStorage({
  host,
  log,
  onLocked = () => {},
  onUnopenable = () => {},
  onUnsaved = () => {},
  onUnwritable = () => {},
}) {
  const isRunningInDesktopHost = typeof host === 'object' && host !== null;
  const keyStorage = {
    _memoryKeys: null,
    _sessionKeys: new Map(),
    // Set for the life of the page once the stored key pair was found locked.
    keyPairLocked: false,

    // Once, when the client logic loads inside the host: say whether keys will
    // persist. Only looks; the key file is opened by the first call below.
    probe() {
      if (!isRunningInDesktopHost) return;
      try {
        if (storeServiceOf(host)) log.log('✅ Running inside the desktop host with persistent key storage');
        else log.warn('⚠️ Host key-value store is not available - keys will be kept in memory only');
      } catch (error) {
        log.warn('⚠️ Host key-value store is not available:', error);
      }
    },

    _foundLocked(what) {
      log.warn(`🔒 ${what} is locked in the key file - kept there until the keyring is unlocked`);
      onLocked(what);
    },

    _foundUnopenable(what) {
      log.warn(`🔒 ${what} cannot be opened with this keyring - set aside in the key file, new keys are used`);
    },

    async initHostStore() {
      if (!isRunningInDesktopHost) return null;
      try {
        const service = storeServiceOf(host);
        if (!service) return null;
        const handle = await service.load(KEY_FILE_NAME);
        return handle ?? null;
      } catch (error) {
        log.warn('⚠️ Failed to initialise persistent store:', error);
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
        log.error('Failed to store keypair:', error);
        throw error;
      }

      // Never in place of a locked identity: this pair lives in memory only.
      if (isRunningInDesktopHost && !this.keyPairLocked) {
        try {
          const store = await this.initHostStore();
          if (store) {
            await store.set(KEY_PAIR_RECORD, record);
            log.log('✅ RSA keypair stored in persistent store');
            const unsaved = await unsavedIn(store);
            if (unsaved.held.includes(KEY_PAIR_RECORD)) {
              log.warn(
                '🔒 The keyring is locked: the RSA keypair is not in the key file yet - written once it unlocks',
              );
              onUnsaved();
            }
            this._toldUnwritable(unsaved.failure, 'the RSA keypair');
            return true;
          }
        } catch (error) {
          log.warn('⚠️ Persistent store failed, using memory instead:', error);
        }
      }

      this._memoryKeys = record;
      log.log('RSA keypair stored in memory (no persistent storage)');
      return false;
    },

    // The key file cannot be written: the record is kept by the host, which
    // tries again, and the user must know it is not saved yet.
    _toldUnwritable(failure, what) {
      if (!failure) return;
      log.warn(`⚠️ The key file cannot be written (${failure}): ${what} is not in it yet - written once it can be`);
      onUnwritable(failure);
    },

    // What of this run's keys is still out of the key file: whether the
    // identity waits for the keyring, and why the file cannot be written
    // (null when it can).
    async unsavedKeys() {
      const store = await this.initHostStore();
      if (!store) return { keyPairHeld: false, failure: null };
      const unsaved = await unsavedIn(store);
      return { keyPairHeld: unsaved.held.includes(KEY_PAIR_RECORD), failure: unsaved.failure };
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
            } else if (present(value) && isUnopenableSecret(value.privateKey)) {
              this._foundUnopenable('Stored RSA keypair');
              onUnopenable();
            } else if (present(value)) {
              record = value;
              log.log('✅ RSA keypair loaded from persistent store');
            }
          }
        } catch (error) {
          log.warn('⚠️ Failed to read persistent store:', error);
        }
      }
      if (!present(record) && this._memoryKeys) {
        record = this._memoryKeys;
        log.log('RSA keypair loaded from memory');
      }
      if (!present(record) || !present(record.publicKey) || !present(record.privateKey)) {
        log.log('No stored keypair found');
        return null;
      }

      try {
        const publicKey = await subtle().importKey('jwk', record.publicKey, RSA_IMPORT_PARAMS, true, ['encrypt']);
        const privateKey = await subtle().importKey('jwk', record.privateKey, RSA_IMPORT_PARAMS, false, ['decrypt']);
        return { publicKey, privateKey };
      } catch (error) {
        log.error('Failed to load keypair:', error);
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
        log.error('❌ Critical error storing session key:', error);
        throw error;
      }

      let stored = false;
      if (isRunningInDesktopHost) {
        try {
          const store = await this.initHostStore();
          if (store) {
            const recordKey = sessionKeyRecord(roomId);
            await store.set(recordKey, record);
            log.log('💾 Session key stored in persistent store for room:', roomId);
            const readBack = await store.get(recordKey);
            if (!present(readBack)) throw new Error('Session key storage verification failed');
            stored = true;
            this._toldUnwritable((await unsavedIn(store)).failure, `the session key of room ${roomId}`);
          }
        } catch (error) {
          log.warn('⚠️ Failed to store session key in persistent store:', error);
        }
      }

      if (!stored) {
        this._sessionKeys.set(roomId, record);
        log.log('📝 Session key stored in memory for room:', roomId);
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
            } else if (present(value) && isUnopenableSecret(value.key)) {
              this._foundUnopenable(`Stored session key for room ${roomId}`);
            } else if (present(value)) {
              record = value;
              log.log('✅ Session key loaded from persistent store for room:', roomId);
            }
          }
        } catch (error) {
          log.warn('⚠️ Failed to load session key from persistent store:', error);
        }
      }
      if (!present(record) && this._sessionKeys.has(roomId)) {
        record = this._sessionKeys.get(roomId);
        log.log('📝 Session key loaded from memory for room:', roomId);
      }
      if (!present(record) || !present(record.key) || record.key === '') {
        log.log('❌ No stored session key found for room:', roomId);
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
        log.log('✅ Session key successfully imported for room:', roomId);
        return key;
      } catch (error) {
        log.error(`❌ Failed to load session key for room ${roomId}:`, error);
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
              log.log('🗑️ Session key cleared from persistent store for room:', roomId);
            }
          } catch (error) {
            log.warn('⚠️ Failed to clear persistent store:', error);
          }
        }
        if (this._sessionKeys.has(roomId)) {
          this._sessionKeys.delete(roomId);
          log.log('🗑️ Session key cleared from memory for room:', roomId);
        }
      } catch (error) {
        log.error(`❌ Failed to clear session key for room ${roomId}:`, error);
      }
    },

    // The host's store writes the key file by itself shortly after each change
    // and at exit; there is nothing to flush from here.
    async forceSave() {
      return true;
    },
  };
  return keyStorage;
}
