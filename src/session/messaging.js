// Sending a message and handling the relay's new_message. A sent message is
// not shown when it leaves: it appears once the relay echoes it back.
import { guarded, onFailure } from './boundary.js';
import { confirmStored, recordSent } from './outbox.js';

export function createMessaging({ state, ui, keys, security, log, feed }) {
  // The connection would hold the message and send it as soon as it is back,
  // ahead of the re-join, and the relay refuses a message from a connection
  // that is in no room: it would be lost with the input already emptied.
  // Refuse it here instead and leave the text in the input.
  function refuseWhileDisconnected() {
    log.error('Failed to send message:', new Error('not connected to the relay'));
    ui.updateStatus('Error: Failed to send message', true);
  }

  async function send() {
    const typed = ui.readMessageText();
    const text = security.sanitizeInput(typed);
    if (text === '' || !state.sessionKey) return;
    if (!state.isConnected) {
      refuseWhileDisconnected();
      return;
    }
    if (!security.canSendMessage(state)) {
      ui.updateStatus('Please wait before sending another message', true);
      return;
    }
    try {
      const { encrypted, iv } = await keys.encryptMessage(state.sessionKey, text);
      // The connection may have dropped while the text was being encrypted.
      if (!state.isConnected) {
        refuseWhileDisconnected();
        return;
      }
      const payload = { encrypted_content: encrypted, iv };
      state.socket.emit('send_message', payload);
      recordSent(state, payload, text);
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
    confirmStored(state, data);
    await feed.show(data);
    if (typeof data.message_count === 'number' && data.message_count !== 0) ui.updateMessageCount(data.message_count);
  }

  return {
    sendMessage: guarded(log, 'sendMessage', send, onFailure('Failed to send message:')),
    handlers: { new_message: onNewMessage },
    failures: { new_message: onFailure('Error processing new message:') },
  };
}
