// The session's variables. One object per client, made by createApp and
// handed to every part of the session that needs it; all logic runs on the
// page's single event thread, so nothing here is locked.

// A fresh set of session variables at their initial values.
export function createSessionState() {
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
    // What the status line says once the key pair is ready.
    readyStatus: null,
    // Messages sent whose echo has not come back (session/outbox.js).
    unconfirmedSends: [],
  };
}

// The relay names the user anew on each connection; the latest name is the
// current one, and every earlier one stays the user's.
export function adoptUserId(session, userId) {
  session.currentUserId = userId;
  session.ownUserIds.add(userId);
}

export function isOwnUserId(session, userId) {
  return typeof userId === 'string' && session.ownUserIds.has(userId);
}
