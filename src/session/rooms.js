// Entering rooms and settling the room's session key: the first member makes
// it, a returning member restores it from the key file, anyone else gets it
// from a member who holds it, wrapped with their own public key.
import { RozidaRuroError } from '../keys/errors.js';
import { adoptUserId } from './session-state.js';
import { guarded, onFailure } from './boundary.js';
import { sendAgainMissing } from './outbox.js';

export const KEY_REQUEST_PERIOD_MS = 3000;
export const KEY_REQUEST_RETRIES = 3;

const isNonEmptyString = (value) => typeof value === 'string' && value !== '';

// `feed` shows a room's history as it shows any message.
export function createRooms({ state, ui, keys, keyStorage, security, timers, log, isDesktopHost, feed }) {
  async function joinSpecificRoom(roomId, password = '') {
    if (!state.keysReady) {
      ui.updateStatus('Error: Encryption keys not ready', true);
      return;
    }
    if (!security.isValidRoomId(roomId)) {
      ui.updateStatus('Invalid room ID format', true);
      return;
    }
    try {
      ui.updateStatus('Joining room...');
      // Re-joining the current room keeps its key; any other room starts without one.
      if (roomId !== state.currentRoom) state.sessionKey = null;
      const publicKey = await keys.exportPublicKey(state.keyPair.publicKey);
      state.socket.emit('join_room', {
        room_id: roomId,
        public_key: publicKey,
        password: typeof password === 'string' ? password : '',
      });
      state.rejoinCredentials = { roomId, password: typeof password === 'string' ? password : '' };
    } catch (error) {
      log.error('Failed to join room:', error);
      ui.updateStatus('Error: Failed to join room', true);
    }
  }

  const createRoom = guarded(
    log,
    'createRoom',
    async () => {
      const roomId = security.generateSecureId(6);
      await joinSpecificRoom(roomId, ui.readPassword());
    },
    onFailure('Failed to create room:', () => ui.updateStatus('Error creating room', true)),
  );

  async function joinTypedRoom() {
    const form = ui.readRoomForm();
    const roomId = security.sanitizeInput(form.roomId);
    if (roomId === '') {
      await createRoom();
      return;
    }
    if (!security.isValidRoomId(roomId)) {
      ui.updateStatus('Invalid room ID format. Use only letters, numbers, hyphens and underscores.', true);
      return;
    }
    await joinSpecificRoom(roomId, form.password);
  }

  // Repeats the key request while no key has arrived; gives up after the
  // third repeat. Each repeat names the room that is current when it fires.
  function startKeyRequestRetry(publicKey) {
    let repeats = 0;
    const timer = timers.setInterval(() => {
      if (state.sessionKey) {
        timers.clearInterval(timer);
        return;
      }
      repeats += 1;
      if (repeats <= KEY_REQUEST_RETRIES) {
        log.log(`🔄 Retrying session key request (${repeats}/${KEY_REQUEST_RETRIES})`);
        state.socket.emit('request_session_key', { room_id: state.currentRoom, public_key: publicKey });
        return;
      }
      timers.clearInterval(timer);
      log.log('❌ Max session key request retries reached');
      ui.updateStatus('Failed to obtain session key. Try leaving and rejoining the room.', true);
    }, KEY_REQUEST_PERIOD_MS);
  }

  function showRoomInfo(data) {
    const users = Array.isArray(data.users) ? data.users.length : 0;
    const count =
      typeof data.message_count === 'number' && Number.isFinite(data.message_count) ? data.message_count : 0;
    ui.showRoomInfo({ roomId: state.currentRoom, users, messageCount: count });
  }

  // `heldKey`: the key this client already uses in the room it re-joins.
  async function settleSessionKey(data, keyFromFile, heldKey) {
    if (data.is_first_user === true && heldKey) {
      // A relay that lost the room (restarted without its store, or purged
      // it) takes a re-join for its first member. The others come back with
      // the key they hold, and a new one here would leave them unable to read
      // each other: keep the room's key and hand it on as before.
      state.sessionKey = heldKey;
      await keyStorage.storeSessionKey(state.currentRoom, heldKey);
      log.log('🔄 Room is new to the relay; keeping the session key already in use');
      ui.updateStatus('Session key available. You can chat.');
      ui.updateInputState();
      return;
    }
    if (data.is_first_user === true) {
      // Replaces any key stored for this room before. The key is the room's
      // as soon as it exists, and is kept under the room current by then.
      await keys.generateSessionKey((key) => {
        state.sessionKey = key;
        return state.currentRoom;
      });
      ui.updateStatus("You're the first user! Session key generated. Others will receive it when they join.");
      ui.updateInputState();
      return;
    }
    if (keyFromFile) {
      ui.updateStatus('Session key available. You can chat.');
      ui.updateInputState();
      return;
    }
    ui.updateStatus('Requesting session key from other users...');
    const publicKey = await keys.exportPublicKey(state.keyPair.publicKey);
    state.socket.emit('request_session_key', { room_id: state.currentRoom, public_key: publicKey });
    startKeyRequestRetry(publicKey);
    ui.updateInputState();
  }

  const joinRoom = guarded(
    log,
    'joinRoom',
    joinTypedRoom,
    onFailure('Failed to join room:', () => ui.updateStatus('Error joining room', true)),
  );

  async function onRoomJoined(data) {
    if (data && data.error !== undefined && data.error !== null && data.error !== '') {
      ui.updateStatus(String(data.error), true);
      ui.updateInputState();
      return;
    }
    if (!data || !isNonEmptyString(data.user_id) || !security.isValidRoomId(data.room_id)) {
      throw new RozidaRuroError('Invalid room data received', 'INVALID_ROOM_DATA');
    }

    // A key still held here belongs to the previous room; never let the
    // backup task or a share hand it out under the new room's name.
    const rejoined = data.room_id === state.currentRoom;
    if (!rejoined) state.sessionKey = null;
    const heldKey = state.sessionKey;
    state.currentRoom = data.room_id;
    adoptUserId(state, data.user_id);
    const userKeys =
      data.user_keys && typeof data.user_keys === 'object' && !Array.isArray(data.user_keys) ? data.user_keys : {};
    state.roomUsers = new Map(Object.entries(userKeys));

    // A key handed over by another member while the file is being read
    // is kept rather than overwritten by a lookup that found nothing.
    const keyBeforeLookup = state.sessionKey;
    const stored = await keyStorage.loadSessionKey(state.currentRoom);
    if (stored) state.sessionKey = stored;
    else if (state.sessionKey === keyBeforeLookup) state.sessionKey = null;

    ui.showChatScreen();
    showRoomInfo(data);
    await settleSessionKey(data, Boolean(state.sessionKey), heldKey);

    if (Array.isArray(data.messages)) {
      // One at a time, so the history keeps its order.
      for (const message of data.messages) {
        if (message && typeof message === 'object') await feed.show(message);
      }
    }
    // Back in the room after a loss: what the lost link did not deliver goes again.
    if (rejoined) sendAgainMissing(state, data.room_id, data.messages, log);
    else state.unconfirmedSends = [];
    log.log('🏠 Room joined successfully.', {
      hasSessionKey: Boolean(state.sessionKey),
      isFirstUser: data.is_first_user === true,
    });
  }

  async function shareSessionKey(targetUserId, publicKeyText) {
    const sessionKey = state.sessionKey;
    const roomId = state.currentRoom;
    const publicKey = await keys.importPublicKey(publicKeyText);
    const wrapped = await keys.encryptSessionKey(sessionKey, publicKey);
    state.socket.emit('share_session_key', { room_id: roomId, target_user_id: targetUserId, encrypted_key: wrapped });
  }

  async function onUserJoined(data) {
    if (!data || !isNonEmptyString(data.user_id) || !isNonEmptyString(data.public_key)) return;
    state.roomUsers.set(data.user_id, data.public_key);
    ui.updateUsersCount();
    const name = isNonEmptyString(data.display_name) ? data.display_name : 'User';
    ui.addSystemMessage(`${name} joined the room`);
    if (!state.sessionKey) return;
    try {
      log.log('Sharing session key with new user:', data.user_id);
      await shareSessionKey(data.user_id, data.public_key);
      log.log('Session key shared with new user successfully');
    } catch (error) {
      log.error('Failed to share session key with new user:', error);
    }
  }

  async function onRequestSessionKey(data) {
    log.log('Session key requested by:', data.requester_user_id);
    if (!state.sessionKey || !isNonEmptyString(data.requester_user_id) || !isNonEmptyString(data.public_key)) {
      log.log('Cannot fulfill session key request - missing data');
      return;
    }
    try {
      await shareSessionKey(data.requester_user_id, data.public_key);
      log.log('Session key shared in response to request');
    } catch (error) {
      log.error('Failed to share session key on request:', error);
    }
  }

  async function onSessionKeyReceived(data) {
    log.log('🔑 session_key_received event fired for room:', state.currentRoom);
    if (!data || !isNonEmptyString(data.encrypted_key)) {
      log.log('❌ Invalid session key data received');
      return;
    }
    if (state.sessionKey) {
      log.log('ℹ️ Session key already exists, ignoring duplicate');
      return;
    }
    try {
      const key = await keys.decryptSessionKey(state.keyPair?.privateKey, data.encrypted_key);
      // Several key holders answer at once; the first key to be unwrapped wins.
      if (state.sessionKey) {
        log.log('ℹ️ Session key already exists, ignoring duplicate');
        return;
      }
      state.sessionKey = key;
      const roomId = state.currentRoom;
      // The history came before the key: open it now.
      feed.openSealed();
      await keyStorage.storeSessionKey(roomId, key);
      await keyStorage.forceSave();
      ui.updateStatus('Session key received! You can now chat securely.');
      ui.updateInputState();
      ui.addSystemMessage('🔑 Session key received - you can now chat!');
      if (isDesktopHost) {
        const readBack = await keyStorage.loadSessionKey(roomId);
        if (!readBack) {
          log.error('❌ Session key storage verification failed');
          ui.updateStatus('Warning: Session key may not be saved', true);
        }
      }
    } catch (error) {
      log.error('❌ Failed to process received session key:', error);
      ui.updateStatus('Failed to decrypt session key - please try rejoining', true);
      // A key that was unwrapped but not stored is still in use.
      ui.updateInputState();
    }
  }

  function onUserLeft(data) {
    if (!data || !isNonEmptyString(data.user_id)) return;
    state.roomUsers.delete(data.user_id);
    ui.updateUsersCount();
    ui.addSystemMessage('User left the room');
  }

  return {
    joinSpecificRoom,
    createRoom,
    joinRoom,
    handlers: {
      room_joined: onRoomJoined,
      user_joined: onUserJoined,
      request_session_key: onRequestSessionKey,
      session_key_received: onSessionKeyReceived,
      user_left: onUserLeft,
    },
    failures: {
      room_joined: onFailure('❌ Error processing room_joined:', () => {
        ui.updateStatus('Error joining room', true);
        ui.updateInputState();
      }),
      user_joined: onFailure('Error processing user_joined:'),
      request_session_key: onFailure('Error processing request_session_key:'),
      session_key_received: onFailure('❌ Critical error in session_key_received:', () =>
        ui.updateStatus('Error: Failed to process session key', true),
      ),
      user_left: onFailure('Error processing user_left:'),
    },
  };
}
