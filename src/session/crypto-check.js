// Imported first by the client entry: without the cryptographic service none
// of the client may start, so this throws before any other module runs.
const subtle = globalThis.crypto && globalThis.crypto.subtle;
if (!subtle || typeof globalThis.crypto.getRandomValues !== 'function') {
  if (typeof globalThis.alert === 'function') {
    globalThis.alert('This browser does not support required cryptographic features. Please use a modern browser.');
  }
  throw new Error('WebCrypto API not available');
}
