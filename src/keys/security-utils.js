// Small rules the client applies to everything typed in or received: text
// tidying and bounding, room-ID shape, the send rate window, random IDs and
// canonical Base64.
import { MAX_MESSAGE_LENGTH, MAX_ROOM_ID_LENGTH, MESSAGE_RATE_LIMIT } from '../constants.js';

// Spelled out rather than String.prototype.trim, so the set does not drift
// with the engine's Unicode version.
const EDGE_WHITE_SPACE =
  /^[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+|[\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+$/g;
const ROOM_ID = /^[A-Za-z0-9_-]+$/;
const ASCII_WHITE_SPACE = /[\t\n\f\r ]/g;
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const SEXTET = new Map(Array.from(ALPHABET, (ch, i) => [ch, i]));

// Forgiving Base64 decoding: ASCII white space is ignored, the padding is
// optional, and bits beyond the last whole byte are dropped. Returns the
// bytes, or null when the text cannot be decoded.
export function forgivingBase64Decode(text) {
  if (typeof text !== 'string') return null;
  let data = text.replace(ASCII_WHITE_SPACE, '');
  if (data.length % 4 === 0) {
    if (data.endsWith('==')) data = data.slice(0, -2);
    else if (data.endsWith('=')) data = data.slice(0, -1);
  }
  if (data.length % 4 === 1) return null;
  const bytes = new Uint8Array(Math.floor((data.length * 6) / 8));
  let buffer = 0;
  let bits = 0;
  let out = 0;
  for (const ch of data) {
    const value = SEXTET.get(ch);
    if (value === undefined) return null;
    buffer = ((buffer << 6) | value) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[out++] = (buffer >> bits) & 0xff;
    }
  }
  return bytes;
}

// Standard Base64 with "=" padding and no line breaks.
export function base64Encode(bytes) {
  let text = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    text += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + '=';
  }
  return text;
}

export const SecurityUtils = {
  // Trimmed, then cut to MAX_MESSAGE_LENGTH UTF-16 code units (a cut may
  // split a surrogate pair; the UTF-8 encoder later turns the lone half
  // into U+FFFD).
  sanitizeInput(input) {
    if (typeof input !== 'string') return '';
    return input.replace(EDGE_WHITE_SPACE, '').slice(0, MAX_MESSAGE_LENGTH);
  },

  isValidRoomId(roomId) {
    if (typeof roomId !== 'string' || roomId.length === 0) return false;
    if (roomId.length > MAX_ROOM_ID_LENGTH) return false;
    return ROOM_ID.test(roomId);
  },

  // Takes the send slot of `sender` (its lastMessageTime) when it passes, so
  // call it only right before sending.
  canSendMessage(sender) {
    const now = Date.now();
    const elapsed = now - sender.lastMessageTime;
    // A clock set backwards must not lock sending until it catches up again.
    if (elapsed >= 0 && elapsed < MESSAGE_RATE_LIMIT) return false;
    sender.lastMessageTime = now;
    return true;
  },

  generateSecureId(length = 8) {
    const bytes = crypto.getRandomValues(new Uint8Array(length));
    let hex = '';
    for (const b of bytes) hex += b.toString(16).padStart(2, '0');
    return hex.toUpperCase().slice(0, length);
  },

  // True exactly for the canonical Base64 of some bytes.
  isValidBase64(str) {
    if (typeof str !== 'string') return false;
    const bytes = forgivingBase64Decode(str);
    return bytes !== null && base64Encode(bytes) === str;
  },
};
