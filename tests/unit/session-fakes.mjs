// Fakes for the session handler tests: a connection that records what the
// client sends and lets a test play the relay's events, a clock that runs
// timers on demand, and stand-ins for the interface, keys and key file.
import { constants, initialState } from '../../src/session/state.js';
import { createApp } from '../../src/session/app.js';

// Lets every pending promise continuation run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeSocket {
  constructor() {
    this.handlers = new Map();
    this.sent = [];
    this.volatileSent = [];
    this.connectCalls = 0;
    this.anyListeners = [];
    this.options = null;
    this.url = null;
  }

  on(event, handler) {
    this.handlers.set(event, handler);
    return this;
  }

  onAny(listener) {
    this.anyListeners.push(listener);
  }

  emit(event, payload) {
    this.sent.push(payload === undefined ? { event } : { event, payload });
    return this;
  }

  get volatile() {
    return { emit: (event, payload) => this.volatileSent.push({ event, payload }) };
  }

  connect() {
    this.connectCalls += 1;
    return this;
  }

  // The relay (or the connection itself) delivers an event; resolves once the
  // handler's own work has run to its next real wait.
  async deliver(event, ...args) {
    for (const listener of this.anyListeners) listener(event, ...args);
    const handler = this.handlers.get(event);
    if (!handler) throw new Error(`no handler for ${event}`);
    handler(...args);
    await settle();
  }

  sentEvents(name) {
    return this.sent.filter((s) => s.event === name);
  }
}

export class FakeClock {
  constructor() {
    this.now = 1_700_000_000_000;
    this.timers = [];
    this.nextId = 1;
    this.scheduled = [];
  }

  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.push({ id, fn, at: this.now + ms, every: null });
    this.scheduled.push({ kind: 'timeout', ms });
    return id;
  }

  setInterval(fn, ms) {
    const id = this.nextId++;
    this.timers.push({ id, fn, at: this.now + ms, every: ms });
    this.scheduled.push({ kind: 'interval', ms });
    return id;
  }

  clearInterval(id) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }

  pending() {
    return this.timers.length;
  }

  // Moves the clock forward, firing due timers in order and letting each
  // callback's promise work run before the next one.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every === null) this.timers = this.timers.filter((t) => t !== due);
      else due.at += due.every;
      due.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

class FakeElement {
  constructor(id) {
    this.id = id;
    this.value = '';
    this.textContent = '';
    this.style = {};
  }
}

export class FakeDocument {
  constructor() {
    this.elements = new Map();
    this.listeners = new Map();
    this.visibilityState = 'visible';
    for (const id of [
      'welcomeScreen',
      'chatScreen',
      'roomInfo',
      'inputSection',
      'roomInput',
      'roomPasswordInput',
      'messageInput',
      'currentRoomId',
      'userCounter',
      'messageCounter',
    ]) {
      this.elements.set(id, new FakeElement(id));
    }
  }

  getElementById(id) {
    return this.elements.get(id) ?? null;
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  dispatch(type) {
    for (const fn of this.listeners.get(type) ?? []) fn({ type });
  }
}

export class FakeLog {
  constructor() {
    this.lines = [];
  }
  log(...args) {
    this.lines.push({ level: 'log', text: args.map(String).join(' '), args });
  }
  warn(...args) {
    this.lines.push({ level: 'warn', text: args.map(String).join(' '), args });
  }
  error(...args) {
    this.lines.push({ level: 'error', text: args.map(String).join(' '), args });
  }
  has(prefix, level) {
    return this.lines.some((l) => l.text.startsWith(prefix) && (!level || l.level === level));
  }
}

// Builds a session over fakes. `overrides` replaces any part of the env.
export function makeSession({ ready = true, isDesktopHost = false, overrides = {} } = {}) {
  const state = initialState();
  const socket = new FakeSocket();
  const clock = new FakeClock();
  const doc = new FakeDocument();
  const win = { listeners: new Map(), addEventListener(type, fn) { this.listeners.set(type, fn); } };
  const log = new FakeLog();

  const ui = {
    statuses: [],
    inputStateCalls: 0,
    badge: [],
    system: [],
    displayed: [],
    resized: 0,
    displayGate: null,
    updateStatus(text, isError = false) {
      ui.statuses.push({ text, isError });
    },
    updateInputState() {
      ui.inputStateCalls += 1;
    },
    updateConnectionStatus(connected) {
      ui.badge.push(connected);
    },
    autoResize() {
      ui.resized += 1;
    },
    async displayMessage(message) {
      // What the entry would say, decided with the key held right now.
      const entry = { message, key: state.sessionKey };
      ui.displayed.push(entry);
      if (ui.displayGate) await ui.displayGate(message);
      entry.done = true;
    },
    addSystemMessage(text) {
      ui.system.push(text);
    },
    updateUsersCount() {
      doc.getElementById('userCounter').textContent = `Users: ${state.roomUsers.size}`;
    },
    lastStatus() {
      return ui.statuses.at(-1);
    },
  };

  const storedKeys = new Map();
  const keyStorage = {
    stored: storedKeys,
    storeCalls: [],
    forceSaves: 0,
    loadGate: null,
    failStore: false,
    loseOnStore: false,
    async loadSessionKey(roomId) {
      // The file is read first; the answer then takes its time to come back.
      const found = storedKeys.get(roomId) ?? null;
      if (keyStorage.loadGate) await keyStorage.loadGate(roomId);
      return found;
    },
    async storeSessionKey(roomId, key) {
      keyStorage.storeCalls.push({ roomId, key });
      if (keyStorage.failStore) throw new Error('export failed');
      if (!keyStorage.loseOnStore) storedKeys.set(roomId, key);
      return true;
    },
    async forceSave() {
      keyStorage.forceSaves += 1;
      return true;
    },
    async storeKeyPair() {
      return true;
    },
    async loadKeyPair() {
      return null;
    },
  };

  const keys = {
    decryptGate: null,
    encryptGate: null,
    async generateKeyPair() {
      state.keyPair = { publicKey: 'own-public', privateKey: 'own-private' };
      state.keysReady = true;
    },
    async generateSessionKey() {
      state.sessionKey = { id: `generated-${state.currentRoom}` };
      await keyStorage.storeSessionKey(state.currentRoom, state.sessionKey);
      return state.sessionKey;
    },
    async exportPublicKey(key) {
      if (key !== 'own-public') throw new Error('not extractable');
      return 'OWN-PUBLIC-KEY';
    },
    async importPublicKey(text) {
      if (text === 'not-a-key') throw new Error('Public key import failed');
      return { imported: text };
    },
    async encryptSessionKey(key, publicKey) {
      return `wrapped(${key.id} for ${publicKey.imported})`;
    },
    async decryptSessionKey(wrapped) {
      if (keys.decryptGate) await keys.decryptGate(wrapped);
      if (wrapped.startsWith('garbage')) throw new Error('Session key decryption failed');
      return { id: `unwrapped(${wrapped})` };
    },
    async encryptMessage(text) {
      if (keys.encryptGate) await keys.encryptGate(text);
      if (!state.sessionKey) throw new Error('No session key available');
      return { encrypted: `cipher(${text})`, iv: `iv${clock.now}` };
    },
  };

  const security = {
    sanitizeInput: (input) => (typeof input === 'string' ? input.trim().slice(0, constants.MAX_MESSAGE_LENGTH) : ''),
    isValidRoomId: (id) => typeof id === 'string' && /^[A-Za-z0-9_-]{1,32}$/.test(id),
    canSendMessage() {
      if (clock.now - state.lastMessageTime < constants.MESSAGE_RATE_LIMIT) return false;
      state.lastMessageTime = clock.now;
      return true;
    },
    generateSecureId: (length) => 'C0FFEE'.slice(0, length),
  };

  class RozidaRuroError extends Error {
    constructor(message, code = 'UNKNOWN') {
      super(message);
      this.name = 'RozidaRuroError';
      this.code = code;
    }
  }

  const env = {
    state,
    constants,
    isDesktopHost,
    io: (url, options) => {
      socket.url = url;
      socket.options = options;
      return socket;
    },
    serverUrl: 'https://relay.test',
    ui,
    keys,
    keyStorage,
    security,
    RozidaRuroError,
    doc,
    win,
    timers: {
      setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
      setInterval: (fn, ms) => clock.setInterval(fn, ms),
      clearInterval: (id) => clock.clearInterval(id),
    },
    log,
    ...overrides,
  };
  const app = createApp(env);
  const session = { app, env, state, socket, clock, doc, win, log, ui, keys, keyStorage };

  // A started client: connection made, keys prepared, connected.
  session.start = async () => {
    await app.initializeApp();
    if (!ready) return session;
    await socket.deliver('connect');
    return session;
  };

  // Puts the client in a room through the relay's answer.
  session.enterRoom = async (answer = {}) => {
    await socket.deliver('room_joined', { room_id: 'lobby', user_id: 'me', users: ['me'], ...answer });
    return session;
  };
  return session;
}
