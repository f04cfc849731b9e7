// The client's error type. (Placeholder; the interface work completes the codes.)
export class RozidaRuroError extends Error {
  constructor(message, code = 'UNKNOWN') {
    super(message);
    this.name = 'RozidaRuroError';
    this.code = code;
  }
}
