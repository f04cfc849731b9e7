// From a relay message record to a plaintext entry on screen: decrypted with
// the key held when it arrives, shown once per relay message, and drawn in
// the order the records came in.
import { isOwnUserId } from './session-state.js';
import { MAX_MESSAGES } from '../constants.js';

const ENCRYPTED_PLACEHOLDER = '[Encrypted message]';
// The list keeps at least its newest MAX_MESSAGES entries; older ones go.
const MAX_SEALED_ENTRIES = MAX_MESSAGES;

const isNonEmptyString = (value) => typeof value === 'string' && value !== '';

function displayNameOf(message) {
  if (message.display_name !== undefined && message.display_name !== null && message.display_name !== '') {
    if (typeof message.display_name !== 'string') throw new TypeError('display_name is not text');
    return message.display_name;
  }
  const sender = message.sender_id;
  if (sender === undefined || sender === null || sender === '') return 'User-Unknown';
  if (typeof sender !== 'string') throw new TypeError('sender_id is not text');
  return `User-${sender.slice(0, 8)}`;
}

export function createMessageFeed({ state, ui, keys, log }) {
  // The entry for one record; the key and the own IDs are read as it arrives.
  // `sealedForKey`: it could be read, but no key was held.
  async function prepareEntry(message) {
    const own = isOwnUserId(state, message.sender_id);
    const key = state.sessionKey;
    let text = ENCRYPTED_PLACEHOLDER;
    const readable = isNonEmptyString(message.iv) && isNonEmptyString(message.encrypted_content);
    if (readable && key) text = await keys.decryptMessage(key, message.encrypted_content, message.iv);
    const timestamp =
      typeof message.timestamp === 'number' && Number.isFinite(message.timestamp) ? message.timestamp : 0;
    const name = displayNameOf(message);
    const id = message.id;
    const messageId = id === undefined || id === null ? '' : String(id);
    return { entry: { own, name, text, timestamp, messageId }, sealedForKey: readable && !key };
  }

  // The relay's message IDs already in the list (or on their way in), by room.
  // A re-join hands over the room's whole history again, and only what is not
  // yet shown may be added. IDs stay after their entries are trimmed, so old
  // history never comes back below newer messages.
  const shownMessageIds = new Map();

  // Claims the message's place in the list; false when it is already shown.
  // Messages without an ID cannot be told apart and are always shown. The IV
  // goes into the key with the ID: a relay whose store started afresh numbers
  // a room's messages from 1 again, and a new message must never be taken for
  // an old one (every message has its own random IV).
  function claimMessageId(message) {
    const id = message.id;
    if (id === undefined || id === null || id === '') return { release() {} };
    const claimKey = JSON.stringify([String(id), String(message.iv ?? '')]);
    const room = state.currentRoom;
    let ids = shownMessageIds.get(room);
    if (!ids) {
      ids = new Set();
      shownMessageIds.set(room, ids);
    }
    if (ids.has(claimKey)) return false;
    ids.add(claimKey);
    return { release: () => ids.delete(claimKey) };
  }

  // Entries drawn sealed because no key was held yet, by room: a newcomer
  // gets the room's history before the key is handed over, and those
  // entries open once it arrives. Bounded like the list itself.
  const sealedEntries = new Map();

  function rememberSealed(room, message, handle) {
    if (handle === undefined || handle === null) return;
    let sealed = sealedEntries.get(room);
    if (!sealed) {
      sealed = [];
      sealedEntries.set(room, sealed);
    }
    sealed.push({ message, handle });
    if (sealed.length > MAX_SEALED_ENTRIES) sealed.shift();
    // The key may have come while this entry was on its way in.
    if (state.sessionKey && state.currentRoom === room) openSealed();
  }

  // Opens the current room's sealed entries with the key held now. Never
  // fails; an entry that cannot be redrawn stays as it is.
  async function openSealed() {
    const room = state.currentRoom;
    const key = state.sessionKey;
    const sealed = sealedEntries.get(room);
    if (!key || !sealed) return;
    sealedEntries.delete(room);
    for (const { message, handle } of sealed) {
      try {
        ui.replaceMessageText(handle, await keys.decryptMessage(key, message.encrypted_content, message.iv));
      } catch (error) {
        log.error('Error displaying message:', error);
      }
    }
  }

  // Entries go in in the order show was called: messages are decrypted side
  // by side, but one that finishes early waits for those handed in before
  // it, so the conversation never shows out of order.
  let previousInsertion = Promise.resolve();

  // Never fails; a record that cannot be shown is logged and left out.
  function show(message) {
    if (!message || typeof message !== 'object' || Array.isArray(message)) return Promise.resolve();
    const claim = claimMessageId(message);
    if (!claim) return Promise.resolve();
    const room = state.currentRoom;
    const prepared = prepareEntry(message);
    const insertion = previousInsertion
      .then(() => prepared)
      .then(async ({ entry, sealedForKey }) => {
        const handle = await ui.displayMessage(entry);
        if (sealedForKey) rememberSealed(room, message, handle);
      })
      .catch((error) => {
        // A dropped entry is not shown: a later copy of it may still be.
        claim.release();
        log.error('Error displaying message:', error);
      });
    previousInsertion = insertion;
    return insertion;
  }

  return { show, openSealed };
}
