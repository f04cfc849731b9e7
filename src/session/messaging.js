// Sending a message and handling the relay's new_message. A sent message is
// not shown when it leaves: it appears once the relay echoes it back.
import { guarded, onFailure } from './boundary.js';

export function createMessaging({ state, ui, keys, security, log, feed }) {
  async function send() {
    const typed = ui.readMessageText();
    const text = security.sanitizeInput(typed);
    if (text === '' || !state.sessionKey) return;
    if (!security.canSendMessage(state)) {
      ui.updateStatus('Please wait before sending another message', true);
      return;
    }
    try {
      const { encrypted, iv } = await keys.encryptMessage(state.sessionKey, text);
      state.socket.emit('send_message', { encrypted_content: encrypted, iv });
      // Text typed while the message was being encrypted is not the sent
      // message: keep it.
      ui.clearSentMessage(typed);
    } catch (error) {
      log.error('Failed to send message:', error);
      ui.updateStatus('Error: Failed to send message', true);
    }
  }

  async function onNewMessage(data) {
    if (!data || typeof data !== 'object') return;
    await feed.show(data);
    if (typeof data.message_count === 'number' && data.message_count !== 0) ui.updateMessageCount(data.message_count);
  }

  return {
    sendMessage: guarded(log, 'sendMessage', send, onFailure('Failed to send message:')),
    handlers: { new_message: onNewMessage },
    failures: { new_message: onFailure('Error processing new message:') },
  };
}
