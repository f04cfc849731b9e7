// A lasting notice under the header, for what the user must know for the
// whole session (the status line is overwritten by every step).

export const KEYS_LOCKED_NOTICE =
  'Your saved keys are locked. Unlock your keyring and restart Kelvarin to get them back; ' +
  'until then this session uses temporary keys.';

// Shown once, however often it is asked for; a failure is only logged.
export function showKeysLockedNotice(log) {
  try {
    if (document.getElementById('keysLockedNotice')) return;
    const notice = document.createElement('div');
    notice.id = 'keysLockedNotice';
    notice.className = 'keys-notice';
    notice.setAttribute('role', 'alert');
    notice.textContent = KEYS_LOCKED_NOTICE;
    const header = document.querySelector('.chat-header');
    if (header) header.after(notice);
    else document.body.prepend(notice);
  } catch (error) {
    log.error('Error showing notice:', error);
  }
}
