// A chat peer for the relay tests: the official socket.io-client with real
// WebCrypto keys, recording every event it receives.
import { webcrypto } from 'node:crypto';
import { io } from 'socket.io-client';

const { subtle } = webcrypto;

// The three ways a client may reach the relay.
export const MODES = [
  { name: 'websocket', options: { transports: ['websocket'] }, transport: 'websocket' },
  { name: 'polling', options: { transports: ['polling'] }, transport: 'polling' },
  {
    name: 'polling with upgrade',
    options: { transports: ['polling', 'websocket'], upgrade: true },
    transport: 'websocket',
  },
];

export const toBase64 = (bytes) => Buffer.from(bytes).toString('base64');
export const fromBase64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

export async function makeKeyPair() {
  const pair = await subtle.generateKey(
    { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true,
    ['encrypt', 'decrypt'],
  );
  const publicKey = toBase64(await subtle.exportKey('spki', pair.publicKey));
  return { ...pair, publicKeyText: publicKey };
}

// A room session key, and its raw bytes wrapped for `publicKeyText`.
export async function makeSessionKey() {
  return subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
}

export async function wrapSessionKey(sessionKey, publicKeyText) {
  const publicKey = await subtle.importKey(
    'spki',
    fromBase64(publicKeyText),
    { name: 'RSA-OAEP', hash: 'SHA-256' },
    false,
    ['encrypt'],
  );
  const raw = await subtle.exportKey('raw', sessionKey);
  return toBase64(await subtle.encrypt({ name: 'RSA-OAEP' }, publicKey, raw));
}

export async function unwrapSessionKey(wrapped, privateKey) {
  const raw = await subtle.decrypt({ name: 'RSA-OAEP' }, privateKey, fromBase64(wrapped));
  return subtle.importKey('raw', raw, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
}

export async function encryptText(sessionKey, text) {
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const data = await subtle.encrypt({ name: 'AES-GCM', iv }, sessionKey, new TextEncoder().encode(text));
  return { encrypted_content: toBase64(data), iv: toBase64(iv) };
}

export async function decryptText(sessionKey, { encrypted_content, iv }) {
  const data = await subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(iv) }, sessionKey, fromBase64(encrypted_content));
  return new TextDecoder().decode(data);
}

let sharedKeys;
// A few key pairs made once per test file: RSA generation is slow.
export async function keyPairs(count = 4) {
  sharedKeys ??= Promise.all(Array.from({ length: count }, makeKeyPair));
  return sharedKeys;
}

export class Peer {
  constructor(socket, keys) {
    this.socket = socket;
    this.keys = keys;
    this.received = [];
    this.waiters = [];
    socket.onAny((event, ...args) => {
      this.received.push({ event, payload: args[0] });
      this.#wake();
    });
    // Why the connection ended ("ping timeout": no ping from the relay in
    // time; "transport close": the relay closed it), for a test's message.
    socket.on('disconnect', (reason) => {
      this.disconnectReason = reason;
    });
  }

  get publicKey() {
    return this.keys.publicKeyText;
  }

  // Connects and waits for `user_connected`; with `transport`, also for the
  // connection to have reached that transport (after an upgrade).
  static async connect(url, mode, keys, extra = {}) {
    const socket = io(url, {
      ...mode.options,
      forceNew: true,
      reconnection: false,
      autoConnect: false,
      timeout: 5000,
      ...extra,
    });
    const peer = new Peer(socket, keys);
    socket.connect();
    const hello = await peer.next('user_connected');
    peer.userId = hello.user_id;
    if (mode.transport === 'websocket' && socket.io.engine.transport.name !== 'websocket') {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no upgrade to websocket')), 5000);
        socket.io.engine.once('upgrade', () => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return peer;
  }

  emit(event, payload) {
    if (payload === undefined) this.socket.emit(event);
    else this.socket.emit(event, payload);
  }

  // The next not yet taken event named `event` (matching `where`), waiting
  // for it up to `timeout` ms.
  next(event, { where = () => true, timeout = 5000 } = {}) {
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const i = this.received.findIndex((r) => r.event === event && where(r.payload));
        if (i < 0) return false;
        const [r] = this.received.splice(i, 1);
        resolve(r.payload);
        return true;
      };
      if (attempt()) return;
      const waiter = { attempt };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        const seen = this.received.map((r) => r.event).join(', ') || 'nothing';
        reject(new Error(`no ${event} within ${timeout} ms (got: ${seen})`));
      }, timeout);
      waiter.done = () => clearTimeout(timer);
      this.waiters.push(waiter);
    });
  }

  #wake() {
    this.waiters = this.waiters.filter((w) => {
      if (!w.attempt()) return true;
      w.done();
      return false;
    });
  }

  // Everything received and not yet taken, after letting `ms` pass.
  async pending(ms = 300) {
    await new Promise((r) => setTimeout(r, ms));
    return this.received.map((r) => r.event);
  }

  async join(roomId, password = '') {
    this.emit('join_room', { room_id: roomId, public_key: this.publicKey, password });
    return this.next('room_joined');
  }

  close() {
    this.socket.disconnect();
  }
}

// A fresh room ID per test, so tests sharing one relay never meet.
let roomCounter = 0;
export const freshRoom = (tag = 'room') =>
  `${tag.slice(0, 12)}-${++roomCounter}-${webcrypto.getRandomValues(new Uint8Array(4)).reduce((s, b) => s + b.toString(16).padStart(2, '0'), '')}`;
