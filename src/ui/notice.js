// A lasting notice under the header, for what the user must know for the
// whole session (the status line is overwritten by every step).

export const KEYS_LOCKED_NOTICE =
  'Your saved keys are locked. Unlock your keyring and restart Kelvarin to get them back; ' +
  'until then this session uses temporary keys.';

export const KEYS_UNOPENABLE_NOTICE =
  'Your saved keys cannot be opened with this keyring, so Kelvarin made new ones. ' +
  'The old ones stay set aside in the key file.';

export const KEYS_UNSAVED_NOTICE =
  'Your keyring is locked, so your new keys are not saved yet. Unlock it while Kelvarin runs to keep them; ' +
  'if Kelvarin closes first, they are lost.';

// `reason`: the system's, e.g. "No space left on device".
export const keysUnwritableNotice = (reason) =>
  `Kelvarin cannot write its key file (${reason}), so your new keys are not saved yet. ` +
  'It keeps trying while it runs; if Kelvarin closes first, they are lost.';

// Each shown once, however often it is asked for; a failure is only logged.
export function showKeysLockedNotice(log) {
  showNotice(log, 'keysLockedNotice', KEYS_LOCKED_NOTICE);
}

export function showKeysUnopenableNotice(log) {
  showNotice(log, 'keysUnopenableNotice', KEYS_UNOPENABLE_NOTICE);
}

export function showKeysUnsavedNotice(log) {
  showNotice(log, 'keysUnsavedNotice', KEYS_UNSAVED_NOTICE);
}

export function hideKeysUnsavedNotice(log) {
  hideNotice(log, 'keysUnsavedNotice');
}

// Shown again with the new reason when the reason changes.
export function showKeysUnwritableNotice(log, reason) {
  showNotice(log, 'keysUnwritableNotice', keysUnwritableNotice(reason));
}

export function hideKeysUnwritableNotice(log) {
  hideNotice(log, 'keysUnwritableNotice');
}

function hideNotice(log, id) {
  try {
    document.getElementById(id)?.remove();
  } catch (error) {
    log.error('Error hiding notice:', error);
  }
}

function showNotice(log, id, text) {
  try {
    const shown = document.getElementById(id);
    if (shown) {
      if (shown.textContent !== text) shown.textContent = text;
      return;
    }
    const notice = document.createElement('div');
    notice.id = id;
    notice.className = 'keys-notice';
    notice.setAttribute('role', 'alert');
    notice.textContent = text;
    const header = document.querySelector('.chat-header');
    if (header) header.after(notice);
    else document.body.prepend(notice);
  } catch (error) {
    log.error('Error showing notice:', error);
  }
}
