// What the user typed, read from and cleared in the page's fields. Reads
// throw when the page lacks the field; the caller reports that.

const field = (id) => {
  const element = document.getElementById(id);
  if (!element) throw new Error(`field #${id} not found`);
  return element;
};

// The room ID and channel password as typed.
export function readRoomForm() {
  return { roomId: field('roomInput').value, password: field('roomPasswordInput').value };
}

export function readPassword() {
  return field('roomPasswordInput').value;
}

export function readMessageText() {
  return field('messageInput').value;
}

// Empties the message input after a send, unless the user typed on while the
// message was on its way: that text is not the sent message and stays.
export function clearSentMessage(sentText, autoResize) {
  const input = field('messageInput');
  if (input.value !== sentText) return;
  input.value = '';
  autoResize(input);
}

// Puts the text of a message the relay refused back into the input, unless
// the user has typed something else there since. Answers whether it did.
export function restoreUnsentMessage(text, autoResize) {
  const input = field('messageInput');
  if (input.value !== '') return false;
  input.value = text;
  autoResize(input);
  return true;
}

// Erases the draft without recomputing the input's height.
export function eraseMessageDraft() {
  const input = document.getElementById('messageInput');
  if (input) input.value = '';
}

export function erasePassword() {
  const password = document.getElementById('roomPasswordInput');
  if (password) password.value = '';
}
