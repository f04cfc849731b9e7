// RSA-OAEP results as fixed-size byte strings.
//
// WebKitGTK's WebCrypto hands back RSA results as big integers without their
// leading zero bytes: a decrypted session key whose first byte is 0x00 comes
// out one byte short, and one ciphertext in 256 comes out shorter than the
// modulus. Chromium and Node keep the full length. Restoring the zeros here
// lets every client read every key, whichever engine made it.

const AES_128_BYTES = 16;
const AES_256_BYTES = 32;

// `bytes` with zero bytes in front up to `length`; longer input is returned as is.
export function leftPad(bytes, length) {
  if (bytes.length >= length) return bytes;
  const out = new Uint8Array(length);
  out.set(bytes, length - bytes.length);
  return out;
}

// A decrypted session key: short of 32 bytes it was a 32-byte key (17 to 31
// bytes), short of 16 a 16-byte one. 16 and 32 bytes stay as they are, and
// anything longer is left for the key import to refuse.
export function normaliseUnwrappedKey(bytes) {
  if (bytes.length < AES_128_BYTES) return leftPad(bytes, AES_128_BYTES);
  if (bytes.length > AES_128_BYTES && bytes.length < AES_256_BYTES) return leftPad(bytes, AES_256_BYTES);
  return bytes;
}

// A ciphertext is always as long as the modulus (RFC 8017's I2OSP).
export function modulusBytes(rsaKey) {
  return Math.ceil(rsaKey.algorithm.modulusLength / 8);
}

export function normaliseCiphertext(bytes, rsaKey) {
  return leftPad(bytes, modulusBytes(rsaKey));
}
