// Client start-up: the connection with every handler, the key pair, the
// page-level protections, the periodic tasks and the diagnostic objects.
//
// The session owns its state: createApp makes the one state object and hands
// it to each part. Everything else comes in through one `env`:
//   isDesktopHost, io (the Socket.IO client), serverUrl,
//   ui    the interface's drawing and field operations (src/ui/index.js)
//   keys  { generateKeyPair, generateSessionKey, exportPublicKey, importPublicKey,
//           encryptSessionKey, decryptSessionKey, encryptMessage, decryptMessage }
//   keyStorage, security (SecurityUtils),
//   doc (the document), win (the window), timers, log (the one logger)
// so the handler logic runs the same against the page and against fakes.
import { connectionHandlers, createConnection } from './connection.js';
import { createRooms } from './rooms.js';
import { createMessaging } from './messaging.js';
import { createIdentity } from './identity.js';
import { createMessageFeed } from './message-feed.js';
import { createSessionState } from './session-state.js';
import { guarded } from './boundary.js';

export const PERIODIC_TASK_MS = 30000;

export function createApp(env) {
  const { ui, keys, keyStorage, doc, win, timers, log, isDesktopHost } = env;
  const state = createSessionState();

  // The interface as the session's parts use it: what the input controls and
  // the member count show follows from the state, so those two read it here.
  const view = Object.assign(Object.create(ui), {
    updateInputState: () =>
      ui.updateInputState({ connected: state.isConnected === true, hasSessionKey: Boolean(state.sessionKey) }),
    updateUsersCount: () => ui.updateUsersCount(state.roomUsers.size),
  });
  const feed = createMessageFeed({ state, ui: view, keys, log });
  const parts = { ...env, state, ui: view, feed };

  const connection = connectionHandlers(parts);
  const rooms = createRooms(parts);
  const messaging = createMessaging(parts);
  const identity = createIdentity(parts);
  const failures = { ...rooms.failures, ...messaging.failures };

  const handlers = {
    connect: connection.connect,
    disconnect: connection.disconnect,
    connect_error: connection.connect_error,
    user_connected: connection.user_connected,
    room_joined: rooms.handlers.room_joined,
    user_joined: rooms.handlers.user_joined,
    request_session_key: rooms.handlers.request_session_key,
    session_key_received: rooms.handlers.session_key_received,
    new_message: messaging.handlers.new_message,
    user_left: rooms.handlers.user_left,
    error: connection.error,
    ping: connection.ping,
  };

  function setupSocketListeners(socket) {
    // Nothing a handler does may propagate into the connection.
    for (const [event, handler] of Object.entries(handlers))
      socket.on(event, guarded(log, event, handler, failures[event]));
  }

  function clearSensitiveData() {
    state.sessionKey = null;
    state.roomUsers = new Map();
    state.rejoinCredentials = null;
    ui.erasePassword();
  }

  function setupSecurityFeatures() {
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') ui.eraseMessageDraft();
    });
    win.addEventListener('beforeunload', clearSensitiveData);
    win.addEventListener('pagehide', clearSensitiveData);
  }

  async function initializeApp() {
    try {
      log.log(
        isDesktopHost ? 'Kelvarin client starting inside the desktop host' : 'Kelvarin client starting in a browser',
      );
      const socket = createConnection(env.io, env.serverUrl);
      state.socket = socket;
      if (isDesktopHost) {
        socket.onAny((event, ...payload) => log.log('SOCKET RECV', event, ...payload));
      }
      // Installed before anything waits, so no event is missed while the
      // key pair is prepared.
      setupSocketListeners(socket);
      await identity.generateKeyPair();
      setupSecurityFeatures();
    } catch (error) {
      log.error('Failed to initialize app:', error);
      ui.updateStatus('Failed to initialize application', true);
    }
  }

  function startSessionKeyBackup() {
    timers.setInterval(async () => {
      const { currentRoom, sessionKey } = state;
      if (!sessionKey || !currentRoom) return;
      try {
        await keyStorage.storeSessionKey(currentRoom, sessionKey);
        log.log('🔄 Periodic session key backup completed');
      } catch (error) {
        log.warn('⚠️ Periodic session key backup failed:', error);
      }
    }, PERIODIC_TASK_MS);
  }

  function startConnectionHealth() {
    timers.setInterval(() => {
      // Volatile: dropped rather than queued while the link cannot take it.
      if (state.socket && state.isConnected) state.socket.volatile.emit('ping');
    }, PERIODIC_TASK_MS);
  }

  function debugCurrentState() {
    return {
      currentRoom: state.currentRoom,
      hasSessionKey: Boolean(state.sessionKey),
      hasKeyPair: Boolean(state.keyPair),
      keysReady: state.keysReady,
      isConnected: state.isConnected,
      isDesktopHost,
    };
  }

  const diagnostics = {
    getCurrentState() {
      return {
        currentRoom: state.currentRoom,
        currentUserId: state.currentUserId,
        hasSessionKey: Boolean(state.sessionKey),
        hasKeyPair: Boolean(state.keyPair),
        keysReady: state.keysReady,
        isConnected: state.isConnected,
        roomUsers: [...state.roomUsers.keys()],
        isRunningInDesktopHost: isDesktopHost,
      };
    },

    async testKeyPersistence() {
      if (!state.keyPair) return false;
      try {
        log.log('Testing key persistence...');
        await keyStorage.storeKeyPair(state.keyPair);
        const loaded = await keyStorage.loadKeyPair();
        log.log('Key persistence test:', loaded ? 'SUCCESS' : 'FAILED');
        return Boolean(loaded);
      } catch (error) {
        log.log('Key persistence test:', 'FAILED', error);
        return false;
      }
    },

    async testSessionKeyPersistence() {
      if (!state.sessionKey || !state.currentRoom) {
        log.log('❌ No session key or room to test');
        return false;
      }
      try {
        log.log('🧪 Testing session key persistence...');
        const roomId = state.currentRoom;
        await keyStorage.storeSessionKey(roomId, state.sessionKey);
        await keyStorage.forceSave();
        const loaded = await keyStorage.loadSessionKey(roomId);
        if (loaded) {
          log.log('✅ Session key persistence test: SUCCESS');
          return true;
        }
        log.log('❌ Session key persistence test: FAILED');
        return false;
      } catch (error) {
        log.error('❌ Session key persistence test error:', error);
        return false;
      }
    },

    async forceRequestSessionKey() {
      if (!state.currentRoom || !state.keyPair) {
        log.log('❌ Cannot request session key - missing room or keypair');
        return;
      }
      try {
        log.log('🔄 Forcing session key request...');
        const publicKey = await keys.exportPublicKey(state.keyPair.publicKey);
        state.socket.emit('request_session_key', { room_id: state.currentRoom, public_key: publicKey });
      } catch (error) {
        log.error('❌ Forced session key request failed:', error);
      }
    },

    async forceStoreSessionKey() {
      if (!state.sessionKey || !state.currentRoom) {
        log.log('❌ No session key or room to store');
        return false;
      }
      try {
        await keyStorage.storeSessionKey(state.currentRoom, state.sessionKey);
        log.log('✅ Manual session key storage completed');
        return true;
      } catch (error) {
        log.error('❌ Manual session key storage failed:', error);
        return false;
      }
    },
  };

  // The key file holds a record the keyring will not open now: the user must
  // know for the whole session, not only until the next status line.
  function onKeysLocked() {
    ui.showKeysLockedNotice();
  }

  // The stored identity will never open with this keyring: a new one is made,
  // and the user is told why other members see a new key.
  function onKeysUnopenable() {
    ui.showKeysUnopenableNotice();
  }

  // New keys are kept out of the key file (the keyring cannot seal the
  // identity yet, or the file cannot be written): the user is told until
  // they are in, which `unsavedKeys` answers as
  // { keyPairHeld, failure } (failure: why the file cannot be written).
  const UNSAVED_CHECK_MS = 5000;
  let unsavedWatch = null;
  function watchUnsaved(unsavedKeys) {
    if (unsavedWatch) return;
    unsavedWatch = timers.setInterval(async () => {
      let unsaved;
      try {
        unsaved = await unsavedKeys();
      } catch (error) {
        log.warn('⚠️ Could not check whether the keys are saved:', error);
        return;
      }
      if (!unsaved.keyPairHeld) ui.hideKeysUnsavedNotice();
      if (unsaved.failure) ui.showKeysUnwritableNotice(unsaved.failure);
      else ui.hideKeysUnwritableNotice();
      if (unsaved.keyPairHeld || unsaved.failure) return;
      timers.clearInterval(unsavedWatch);
      unsavedWatch = null;
      log.log('✅ The new keys are in the key file now');
    }, UNSAVED_CHECK_MS);
  }
  function onKeysUnsaved(unsavedKeys) {
    ui.showKeysUnsavedNotice();
    watchUnsaved(unsavedKeys);
  }
  function onKeysUnwritable(reason, unsavedKeys) {
    ui.showKeysUnwritableNotice(reason);
    watchUnsaved(unsavedKeys);
  }

  return {
    state,
    initializeApp,
    onKeysLocked,
    onKeysUnopenable,
    onKeysUnsaved,
    onKeysUnwritable,
    setupSocketListeners,
    setupSecurityFeatures,
    clearSensitiveData,
    startSessionKeyBackup,
    startConnectionHealth,
    createRoom: rooms.createRoom,
    joinRoom: rooms.joinRoom,
    joinSpecificRoom: rooms.joinSpecificRoom,
    sendMessage: messaging.sendMessage,
    debugCurrentState,
    diagnostics,
    handlers,
  };
}
