// Byte strings <-> Base64 text (standard alphabet, padded).
//
// Decoding goes through the platform's atob, which is the forgiving decoder:
// ASCII white space is ignored, the trailing "=" are optional and leftover bits
// are dropped. Whether a received text is canonical is a separate question,
// answered by SecurityUtils.isValidBase64 before anything is decoded.

export function encodeBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  // Chunked so that large inputs stay below the engine's argument-count limit.
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function decodeBase64(text) {
  if (typeof text !== 'string') throw new TypeError('Base64 input must be a string');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
