// Validation utilities shared by the client. (Placeholder; the interface work
// implements them as specified.)
export const SecurityUtils = {
  sanitizeInput: (text) => String(text ?? ''),
  isValidRoomId: (id) => typeof id === 'string' && /^[A-Za-z0-9_-]{1,32}$/.test(id),
  canSendMessage: () => true,
  generateSecureId: () => '',
  isValidBase64: () => true,
};
