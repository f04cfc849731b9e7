// Wiring of keys, buttons and fields to the client's operations. Done once,
// when the document has been built, before the client start-up begins.
import { MAX_MESSAGE_LENGTH } from '../constants.js';
import { SecurityUtils } from '../keys/security-utils.js';

const ROOM_ID_HINT = 'Only letters, numbers, hyphens and underscores allowed';

function control(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`control #${id} not found`);
  return element;
}

// Keys that only confirm or cancel an input-method composition are not commands.
const isPlainKey = (event, key) => event.key === key && !event.isComposing;

// Binds every control in a fixed order. Throws on the first control that is
// missing; the bindings made before it stay. The start-up entry treats a throw
// as "interface not ready" and does not start the client. `status` gives the
// status line and the input's height rule.
export function setupEventListeners({ joinRoom, createRoom, sendMessage }, { updateStatus, autoResize }) {
  const cutToLimit = (input, line) => {
    if (input.value.length <= MAX_MESSAGE_LENGTH) return;
    input.value = input.value.slice(0, MAX_MESSAGE_LENGTH);
    updateStatus(line, true);
  };

  const messageInput = control('messageInput');
  messageInput.addEventListener('keydown', (event) => {
    if (isPlainKey(event, 'Enter') && !event.shiftKey) {
      event.preventDefault();
      sendMessage();
    }
  });
  messageInput.addEventListener('input', (event) => {
    // A paste's own input event comes before its deferred check below; leave
    // the cut to that check so the user reads the paste line, not this one.
    if (!String(event.inputType).startsWith('insertFromPaste')) {
      cutToLimit(messageInput, `Message truncated to ${MAX_MESSAGE_LENGTH} characters`);
    }
    autoResize(messageInput);
  });
  messageInput.addEventListener('paste', () => {
    // The pasted text is in the field only after the event's own turn.
    setTimeout(() => {
      cutToLimit(messageInput, `Pasted content truncated to ${MAX_MESSAGE_LENGTH} characters`);
      autoResize(messageInput);
    }, 0);
  });

  const roomInput = control('roomInput');
  roomInput.addEventListener('keypress', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      joinRoom();
    }
  });
  roomInput.addEventListener('input', () => {
    const text = roomInput.value;
    roomInput.setCustomValidity(text !== '' && !SecurityUtils.isValidRoomId(text) ? ROOM_ID_HINT : '');
  });

  const roomPasswordInput = control('roomPasswordInput');
  roomPasswordInput.addEventListener('keypress', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      joinRoom();
    }
  });

  control('joinRoomBtn').addEventListener('click', () => joinRoom());
  control('createRoomBtn').addEventListener('click', () => createRoom());
  control('sendButton').addEventListener('click', () => sendMessage());

  // Page-wide shortcuts run after the focused control's own key handling.
  // Ctrl+Enter in the message input has been sent by the input's own Enter
  // already: a second send would only be refused by the rate limit, and that
  // refusal is shown in the message list.
  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented) return;
    if (isPlainKey(event, 'Enter') && (event.ctrlKey || event.metaKey) && !messageInput.disabled) {
      event.preventDefault();
      sendMessage();
    }
  });
  document.addEventListener('keydown', (event) => {
    if (isPlainKey(event, 'Escape')) {
      messageInput.value = '';
      autoResize(messageInput);
    }
  });
}
