// The one connection to the relay and the client's view of it: up or down,
// what the user sees when it drops, the client's own reconnect timer on top of
// the connection's built-in retries, and the re-join once it is back.
import { MAX_RECONNECT_ATTEMPTS } from '../constants.js';
import { adoptUserId } from './session-state.js';
import { markLost, takeRefused } from './outbox.js';

export const CONNECTION_OPTIONS = Object.freeze({
  secure: true,
  // WebSocket first, then long-polling. The client only moves on to the next
  // transport when a failed first transport is allowed to fall through.
  transports: Object.freeze(['websocket', 'polling']),
  tryAllTransports: true,
  reconnection: true,
  reconnectionAttempts: MAX_RECONNECT_ATTEMPTS,
  reconnectionDelay: 1000,
  reconnectionDelayMax: 5000,
  timeout: 10000,
  forceNew: false,
});

export function createConnection(io, url) {
  // The client library mutates nothing it is given, but hand it a fresh copy
  // so the frozen settings stay a plain description.
  return io(url, { ...CONNECTION_OPTIONS, transports: [...CONNECTION_OPTIONS.transports] });
}

// Delay of the client reconnect timer, given the loss count after increase.
export function reconnectDelay(attempts) {
  return 2000 * 2 ** attempts;
}

// True while a renewed link is up and its namespace handshake is still on its
// way. connect() then sends a second handshake on the same link, which the
// relay answers by closing it: the re-join just sent is lost and the member
// is briefly outside the room again.
export function awaitingNamespace(socket) {
  return !socket.connected && socket.io?.engine?.readyState === 'open';
}

const LOST = 'Connection lost. Attempting to reconnect...';
const ATTEMPT_FAILED = 'Connection error. Please check your internet connection.';
const GAVE_UP = 'Connection failed. Please refresh the page.';
// What the status line says while the link is down; false once it is back.
const LINK_DOWN_TEXTS = new Set([LOST, ATTEMPT_FAILED, GAVE_UP]);

export function connectionHandlers(env) {
  const { state, ui, keys, timers, log } = env;

  function rejoinCurrentRoom() {
    if (!state.currentRoom || !state.keyPair || !state.keysReady) return;
    const roomId = state.currentRoom;
    keys
      .exportPublicKey(state.keyPair.publicKey)
      .then((publicKey) => {
        // Handed to the connection even if it dropped again meanwhile.
        // A password room would refuse an empty password and leave the member
        // typing into a room it is no longer in, so repeat the one it joined with.
        const credentials = state.rejoinCredentials;
        const password = credentials && credentials.roomId === roomId ? credentials.password : '';
        state.socket.emit('join_room', { room_id: roomId, public_key: publicKey, password });
      })
      .catch((error) => log.warn('Re-join skipped: own public key could not be exported', error));
  }

  return {
    connect() {
      state.isConnected = true;
      state.reconnectAttempts = 0;
      log.log('Socket connected securely');
      ui.updateConnectionStatus(true);
      ui.updateInputState();
      // Outside a room nothing else would replace the loss on the welcome
      // screen, which would go on saying the link is down.
      if (!state.currentRoom && state.readyStatus && LINK_DOWN_TEXTS.has(ui.statusText())) {
        ui.updateStatus(state.readyStatus);
      }
      rejoinCurrentRoom();
    },

    disconnect(reason) {
      state.isConnected = false;
      markLost(state);
      ui.updateStatus(LOST, true);
      ui.updateConnectionStatus(false);
      ui.updateInputState();
      log.log('Socket disconnected:', reason);
      if (state.reconnectAttempts < MAX_RECONNECT_ATTEMPTS) {
        state.reconnectAttempts += 1;
        // Never cancelled: each timer checks the connection when it fires.
        timers.setTimeout(() => {
          if (!state.isConnected && !awaitingNamespace(state.socket)) state.socket.connect();
        }, reconnectDelay(state.reconnectAttempts));
      } else {
        ui.updateStatus(GAVE_UP, true);
        ui.updateInputState();
      }
    },

    connect_error(error) {
      log.error('Connection error:', error);
      ui.updateStatus(ATTEMPT_FAILED, true);
    },

    error(payload) {
      log.error('Socket error:', payload);
      ui.updateStatus('Connection error occurred', true);
      // A message still waiting for its echo was not stored: say so, and
      // give its text back so it can be sent again.
      const refused = takeRefused(state);
      if (refused) {
        log.error('Failed to send message:', payload);
        ui.updateStatus('Error: Failed to send message', true);
        ui.restoreUnsentMessage(refused.text);
      }
    },

    user_connected(data) {
      if (data && typeof data.user_id === 'string' && data.user_id !== '') {
        adoptUserId(state, data.user_id);
        log.log('Connected as user:', data.user_id);
      }
    },

    ping() {
      state.socket.emit('pong');
    },
  };
}
