// The client's error type. Key and encryption operations raise it with one of
// the fixed code/message pairs below; callers only log it and show their own
// status line, so nothing branches on the code.

export const ERROR_MESSAGES = Object.freeze({
  KEY_GEN_ERROR: 'Key generation failed completely',
  SESSION_KEY_ERROR: 'Session key generation failed',
  KEY_EXPORT_ERROR: 'Public key export failed',
  KEY_IMPORT_ERROR: 'Public key import failed',
  SESSION_KEY_ENCRYPT_ERROR: 'Session key encryption failed',
  AES_UNWRAP_ERROR: 'Failed to unwrap AES session key',
  SESSION_KEY_DECRYPT_ERROR: 'Session key decryption failed',
  NO_SESSION_KEY: 'No session key available',
  MESSAGE_ENCRYPT_ERROR: 'Message encryption failed',
  INVALID_ROOM_DATA: 'Invalid room data received',
});

export class RozidaRuroError extends Error {
  constructor(message, code = 'UNKNOWN') {
    super(message);
    this.name = 'RozidaRuroError';
    this.code = code ?? 'UNKNOWN';
  }

  // The error for one of the fixed codes, with that code's message.
  static fromCode(code) {
    if (!Object.hasOwn(ERROR_MESSAGES, code)) throw new TypeError(`unknown error code: ${code}`);
    return new RozidaRuroError(ERROR_MESSAGES[code], code);
  }
}
