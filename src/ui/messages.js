// The message list: own, received and system entries, and the room counters.
// Every text from a message, the relay or the user goes in as plain text.
// Entries arrive decrypted and in order; this module only draws them.
import { MAX_MESSAGES } from '../constants.js';

// The list may run 50 entries past its size before it drops its 50 oldest at
// once, so trimming happens once per 50 messages rather than every time.
export const TRIM_SLACK = 50;
export const TRIM_ABOVE = MAX_MESSAGES + TRIM_SLACK;

export function formatTimeOfDay(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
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

// Drops the oldest entries without moving what the reader sees: the entries
// that stay would otherwise move up by the height of those removed, a jump of
// 50 entries for a reader who has scrolled up. Engines with scroll anchoring
// (Chromium) correct this themselves, WebKit does not, so the view is put back
// by what the first remaining entry actually moved, which is zero where the
// engine has done it already.
function trimOldest(container) {
  const stays = container.children[TRIM_SLACK];
  const viewport = container.parentElement;
  const topBefore = stays.getBoundingClientRect().top;
  for (let i = 0; i < TRIM_SLACK && container.firstElementChild; i++) container.firstElementChild.remove();
  const moved = stays.getBoundingClientRect().top - topBefore;
  if (viewport === null || moved === 0) return;
  const top = viewport.scrollTop + moved;
  // At once: the list's smooth scrolling would show the correction as a scroll.
  try {
    viewport.scrollTo({ top, behavior: 'instant' });
  } catch {
    viewport.scrollTop = top;
  }
}

// A plaintext entry from the session: { own, name, text, timestamp (seconds;
// 0 for now), messageId }. Throws when the list cannot take it, so the
// caller knows the entry is not shown. Answers the entry's handle.
export function displayMessage({ own, name, text, timestamp, messageId }) {
  const group = buildGroup({
    kind: own ? 'sent' : 'received',
    own,
    initials: Array.from(name).slice(0, 2).join('').toUpperCase(),
    name,
    time: formatTimeOfDay(timestamp !== 0 ? new Date(timestamp * 1000) : new Date()),
    text,
    messageId,
  });
  const container = messagesContainer();
  container.appendChild(group);
  if (container.children.length > TRIM_ABOVE) trimOldest(container);
  // The session's handle on the entry, to redraw its text (replaceMessageText).
  return group.querySelector('.message-content');
}

// The list's drawing operations that may fail without the caller hearing of
// it log that failure through `log`.
export function createMessageList({ log }) {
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

  function addSystemMessage(text) {
    try {
      appendSystemEntry(text, 'system');
    } catch (error) {
      log.error('Error adding system message:', error);
    }
  }

  // A system entry in the error look, for failures the status line cannot show
  // while the chat screen hides it. Returns the entry, or null when it could
  // not be added.
  function addSystemError(text) {
    try {
      return appendSystemEntry(text, 'system error');
    } catch (error) {
      log.error('Error adding system message:', error);
      return null;
    }
  }

  function isLastEntry(entry) {
    const container = document.getElementById('messagesContainer');
    return entry !== null && container !== null && container.lastElementChild === entry;
  }

  // New text for an entry displayMessage drew (a sealed one, opened once
  // the room's key came); an entry trimmed from the list meanwhile is left.
  function replaceMessageText(handle, text) {
    try {
      if (handle && handle.isConnected) handle.textContent = String(text);
    } catch (error) {
      log.error('Error updating message:', error);
    }
  }

  function updateUsersCount(count) {
    try {
      const counter = document.getElementById('userCounter');
      if (!counter) return;
      counter.textContent = `Users: ${count}`;
    } catch (error) {
      log.error('Error updating users count:', error);
    }
  }

  return { displayMessage, addSystemMessage, addSystemError, isLastEntry, replaceMessageText, updateUsersCount };
}
