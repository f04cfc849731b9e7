// Status line, input state, connection badge and the growing message input.
// (Placeholder signatures; the interface work fills them in.)
export function updateStatus(text, isError = false) {
  const el = document.getElementById('statusText');
  if (el) el.textContent = text;
  void isError;
}
export function updateInputState() {}
export function updateConnectionStatus(connected) {
  void connected;
}
export function autoResize(textarea) {
  void textarea;
}
