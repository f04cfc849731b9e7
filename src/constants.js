// The client's fixed limits and its build-time relay address, in one place
// for every layer.

/* global __SERVER_URL__ */
// Fixed at build time (tools/build-content.mjs defines it).
export const SERVER_URL = typeof __SERVER_URL__ !== 'undefined' ? __SERVER_URL__ : 'http://127.0.0.1:39517';

export const MAX_RECONNECT_ATTEMPTS = 10;
export const MESSAGE_RATE_LIMIT = 1000;
export const MAX_MESSAGE_LENGTH = 4000;
export const MAX_ROOM_ID_LENGTH = 32;
export const MAX_MESSAGES = 512;
// How many messages the relay keeps per room; the counter reads "n/256".
export const HISTORY_LIMIT = 256;

export const constants = Object.freeze({
  MAX_RECONNECT_ATTEMPTS,
  MESSAGE_RATE_LIMIT,
  MAX_MESSAGE_LENGTH,
  MAX_ROOM_ID_LENGTH,
  MAX_MESSAGES,
  HISTORY_LIMIT,
  SERVER_URL,
});
