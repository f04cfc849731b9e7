// The client's one set of session state and its fixed limits. Every client
// module reads and writes the same object; all logic runs on the page's single
// event thread, so nothing here is locked.

/* global __SERVER_URL__ */
// Fixed at build time (tools/build-content.mjs defines it).
export const SERVER_URL = typeof __SERVER_URL__ !== 'undefined' ? __SERVER_URL__ : 'http://127.0.0.1:39517';

export const MAX_RECONNECT_ATTEMPTS = 10;
export const MESSAGE_RATE_LIMIT = 1000;
export const MAX_MESSAGE_LENGTH = 4000;
export const MAX_ROOM_ID_LENGTH = 32;
export const MAX_MESSAGES = 512;

export const constants = Object.freeze({
  MAX_RECONNECT_ATTEMPTS,
  MESSAGE_RATE_LIMIT,
  MAX_MESSAGE_LENGTH,
  MAX_ROOM_ID_LENGTH,
  MAX_MESSAGES,
  SERVER_URL,
});

// A fresh set of session variables at their initial values.
export function initialState() {
  return {
    socket: null,
    currentRoom: null,
    currentUserId: null,
    keyPair: null,
    sessionKey: null,
    roomUsers: new Map(),
    keysReady: false,
    lastMessageTime: 0,
    isConnected: false,
    reconnectAttempts: 0,
    // The room last asked for and the password typed for it, so a renewed
    // connection can re-enter a password room. Dropped with the page.
    rejoinCredentials: null,
    // Every user ID the relay gave this page: each connection gets a new one,
    // and messages sent under any of them are still the user's own.
    ownUserIds: new Set(),
  };
}

export const state = initialState();

// The relay names the user anew on each connection; the latest name is the
// current one, and every earlier one stays the user's.
export function adoptUserId(session, userId) {
  session.currentUserId = userId;
  session.ownUserIds.add(userId);
}

export function isOwnUserId(session, userId) {
  return typeof userId === 'string' && session.ownUserIds.has(userId);
}

// True when the host bridge is present at load time; computed once.
export const isRunningInDesktopHost =
  typeof globalThis.window !== 'undefined' && typeof globalThis.window.__KELVARIN_HOST__ === 'object' && globalThis.window.__KELVARIN_HOST__ !== null;
