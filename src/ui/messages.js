// The message list: own, received and system entries, and the room counters.
// Every text from a message, the relay or the user goes in as plain text.
import { state, MAX_MESSAGES, isOwnUserId } from '../session/state.js';
import { decryptMessage } from '../keys/crypto.js';

// The list may run 50 entries past its size before it drops its 50 oldest at
// once, so trimming happens once per 50 messages rather than every time.
export const TRIM_SLACK = 50;
export const TRIM_ABOVE = MAX_MESSAGES + TRIM_SLACK;

const ENCRYPTED_PLACEHOLDER = '[Encrypted message]';

const isNonEmptyString = (value) => typeof value === 'string' && value !== '';

export function formatTimeOfDay(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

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

function element(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function buildGroup({ kind, own, initials, name, time, text, messageId }) {
  const group = element('div', `message-group ${kind}`);
  const header = element('div', 'message-header');
  header.append(
    element('div', own ? 'user-avatar own' : 'user-avatar', initials),
    element('span', 'user-name', name),
    element('span', 'message-time', time),
  );
  const content = element('div', own ? 'message-content own' : 'message-content', text);
  if (messageId !== undefined) content.setAttribute('data-message-id', messageId);
  group.append(header, content);
  return group;
}

function messagesContainer() {
  const container = document.getElementById('messagesContainer');
  if (!container) throw new Error('message list is missing');
  return container;
}

async function prepareMessage(message) {
  const own = isOwnUserId(state, message.sender_id);
  let text = ENCRYPTED_PLACEHOLDER;
  if (isNonEmptyString(message.iv) && isNonEmptyString(message.encrypted_content) && state.sessionKey) {
    text = await decryptMessage(message.encrypted_content, message.iv);
  }
  const seconds = typeof message.timestamp === 'number' && Number.isFinite(message.timestamp) ? message.timestamp : 0;
  const time = formatTimeOfDay(seconds !== 0 ? new Date(seconds * 1000) : new Date());
  const name = displayNameOf(message);
  const id = message.id;
  return buildGroup({
    kind: own ? 'sent' : 'received',
    own,
    initials: Array.from(name).slice(0, 2).join('').toUpperCase(),
    name,
    time,
    text,
    messageId: id === undefined || id === null ? '' : String(id),
  });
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
  const key = JSON.stringify([String(id), String(message.iv ?? '')]);
  const room = state.currentRoom;
  let ids = shownMessageIds.get(room);
  if (!ids) {
    ids = new Set();
    shownMessageIds.set(room, ids);
  }
  if (ids.has(key)) return false;
  ids.add(key);
  return { release: () => ids.delete(key) };
}

// Entries go in in the order displayMessage was called: messages are
// decrypted side by side, but one that finishes early waits for those
// handed in before it, so the conversation never shows out of order.
let previousInsertion = Promise.resolve();

export function displayMessage(messageData) {
  if (!messageData || typeof messageData !== 'object' || Array.isArray(messageData)) return Promise.resolve();
  const claim = claimMessageId(messageData);
  if (!claim) return Promise.resolve();
  const prepared = prepareMessage(messageData);
  const insertion = previousInsertion
    .then(() => prepared)
    .then((group) => {
      const container = messagesContainer();
      container.appendChild(group);
      if (container.children.length > TRIM_ABOVE) {
        for (let i = 0; i < TRIM_SLACK && container.firstElementChild; i++) container.firstElementChild.remove();
      }
    })
    .catch((error) => {
      // A dropped entry is not shown: a later copy of it may still be.
      claim.release();
      console.error('Error displaying message:', error);
    });
  previousInsertion = insertion;
  return insertion;
}

function appendSystemEntry(text, kind) {
  const group = buildGroup({
    kind,
    own: false,
    initials: 'ℹ️',
    name: 'System',
    time: formatTimeOfDay(new Date()),
    text: String(text),
  });
  messagesContainer().appendChild(group);
  return group;
}

export function addSystemMessage(text) {
  try {
    appendSystemEntry(text, 'system');
  } catch (error) {
    console.error('Error adding system message:', error);
  }
}

// A system entry in the error look, for failures the status line cannot show
// while the chat screen hides it. Returns the entry, or null when it could
// not be added.
export function addSystemError(text) {
  try {
    return appendSystemEntry(text, 'system error');
  } catch (error) {
    console.error('Error adding system message:', error);
    return null;
  }
}

export function isLastEntry(entry) {
  const container = document.getElementById('messagesContainer');
  return entry !== null && container !== null && container.lastElementChild === entry;
}

export function updateUsersCount() {
  try {
    const counter = document.getElementById('userCounter');
    if (!counter) return;
    counter.textContent = `Users: ${state.roomUsers.size}`;
  } catch (error) {
    console.error('Error updating users count:', error);
  }
}
