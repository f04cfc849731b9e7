// Sending a message and handling the relay's new_message. A sent message is
// not shown when it leaves: it appears once the relay echoes it back.

export function createMessaging(env) {
  const { state, ui, keys, security, doc, log } = env;

  async function sendMessage() {
    try {
      const input = doc.getElementById('messageInput');
      const typed = input.value;
      const text = security.sanitizeInput(typed);
      if (text === '' || !state.sessionKey) return;
      if (!security.canSendMessage()) {
        ui.updateStatus('Please wait before sending another message', true);
        return;
      }
      try {
        const { encrypted, iv } = await keys.encryptMessage(text);
        state.socket.emit('send_message', { encrypted_content: encrypted, iv });
        // Text typed while the message was being encrypted is not the sent
        // message: keep it.
        if (input.value === typed) {
          input.value = '';
          ui.autoResize(input);
        }
      } catch (error) {
        log.error('Failed to send message:', error);
        ui.updateStatus('Error: Failed to send message', true);
      }
    } catch (error) {
      log.error('Failed to send message:', error);
    }
  }

  async function onNewMessage(data) {
    try {
      if (!data || typeof data !== 'object') return;
      await ui.displayMessage(data);
      if (typeof data.message_count === 'number' && data.message_count !== 0) {
        doc.getElementById('messageCounter').textContent = `Messages: ${data.message_count}/256`;
      }
    } catch (error) {
      log.error('Error processing new message:', error);
    }
  }

  return { sendMessage, handlers: { new_message: onNewMessage } };
}
