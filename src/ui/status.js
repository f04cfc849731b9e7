// Status line, message-input state, connection badge and the growing message
// input. None of these returns a result or throws towards its caller.

const INPUT_MIN_HEIGHT = 44;
const INPUT_MAX_HEIGHT = 200; // the stylesheet's max-height (120 px) caps what is drawn

// The status line lives on the welcome screen; once a room is entered the
// chat screen hides it, so failures also go into the message list there.
function chatScreenShown() {
  const chat = document.getElementById('chatScreen');
  return chat !== null && getComputedStyle(chat).display !== 'none';
}

// The status operations, logging their own failures through `log`; failures
// shown on the chat screen also go into `messageList`.
export function createStatusLine({ log, messageList }) {
  // The last status written and the list entry it made, so a failure repeated
  // in a row (a connection refused ten times) adds one entry, not ten.
  let lastStatus = null;

  function listFailure(message) {
    const repeated =
      lastStatus !== null &&
      lastStatus.isError &&
      lastStatus.message === message &&
      messageList.isLastEntry(lastStatus.entry);
    if (repeated) return lastStatus.entry;
    return messageList.addSystemError(message);
  }

  // Replaces the status line's content with one line of plain text.
  function updateStatus(message, isError = false) {
    try {
      const statusText = document.getElementById('statusText');
      if (!statusText) throw new Error('status line #statusText not found');
      const line = document.createElement('div');
      line.className = isError ? 'error-message' : 'success-message';
      line.textContent = message;
      statusText.replaceChildren(line);
      const entry = isError && chatScreenShown() ? listFailure(line.textContent) : null;
      lastStatus = { message: line.textContent, isError: Boolean(isError), entry };
    } catch (error) {
      log.error('Error updating status:', error);
    }
  }

  // The text the status line shows now ('' before any was written).
  function statusText() {
    return lastStatus === null ? '' : lastStatus.message;
  }

  // Input and send button are usable together, only with a session key while
  // connected. Typed text is left alone either way.
  function updateInputState({ connected, hasSessionKey }) {
    try {
      const input = document.getElementById('messageInput');
      const button = document.getElementById('sendButton');
      if (!input || !button) return;
      const ready = connected === true && hasSessionKey === true;
      input.disabled = !ready;
      button.disabled = !ready;
      if (ready) input.placeholder = 'Message Kelvarin…';
      else input.placeholder = connected ? 'Waiting for encryption key...' : 'Disconnected...';
    } catch (error) {
      log.error('Error updating input state:', error);
    }
  }

  function updateConnectionStatus(connected) {
    try {
      const badge = document.getElementById('encryptionBadge');
      if (!badge) return;
      badge.textContent = connected === true ? 'E2E Encrypted' : 'Disconnected';
    } catch (error) {
      log.error('Error updating connection status:', error);
    }
  }

  // Height follows the text: its scroll height, clamped to 44-200 px. The
  // vertical borders are added so the drawn box holds the text exactly (a
  // border-box height of the bare scroll height leaves a few pixels to scroll).
  function autoResize(textarea) {
    try {
      if (!textarea) return;
      textarea.style.height = 'auto';
      const style = getComputedStyle(textarea);
      const borders = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
      const height = Math.min(Math.max(textarea.scrollHeight + borders, INPUT_MIN_HEIGHT), INPUT_MAX_HEIGHT);
      textarea.style.height = `${height}px`;
    } catch (error) {
      log.error('Error in autoResize:', error);
    }
  }

  return { updateStatus, statusText, updateInputState, updateConnectionStatus, autoResize };
}
