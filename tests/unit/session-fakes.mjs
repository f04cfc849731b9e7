// Fakes for the session handler tests: a connection that records what the
// client sends and lets a test play the relay's events, a clock that runs
// timers on demand, and stand-ins for the interface, keys and key file.
import { MAX_MESSAGE_LENGTH, MESSAGE_RATE_LIMIT } from '../../src/constants.js';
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

// The page as an event source; its fields are the interface's business.
export class FakeDocument {
  constructor() {
    this.listeners = new Map();
    this.visibilityState = 'visible';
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
  const socket = new FakeSocket();
  const clock = new FakeClock();
  const doc = new FakeDocument();
  const win = {
    listeners: new Map(),
    addEventListener(type, fn) {
      this.listeners.set(type, fn);
    },
  };
  const log = new FakeLog();

  // What the interface was asked to draw, and the fields a user types into.
  const ui = {
    statuses: [],
    inputStates: [],
    badge: [],
    system: [],
    displayed: [],
    fields: { roomInput: '', roomPasswordInput: '', messageInput: '' },
    chatShown: false,
    roomInfo: null,
    users: null,
    messageCount: null,
    locked: 0,
    unopenable: 0,
    updateStatus(text, isError = false) {
      ui.statuses.push({ text, isError });
    },
    statusText: () => ui.statuses.at(-1)?.text ?? '',
    updateInputState(view) {
      ui.inputStates.push(view);
    },
    updateConnectionStatus(connected) {
      ui.badge.push(connected);
    },
    drawFault: null,
    // The entry itself is its handle: a redrawn text shows in `displayed`.
    displayMessage(entry) {
      if (ui.drawFault) throw ui.drawFault;
      ui.displayed.push(entry);
      return entry;
    },
    replaceMessageText(entry, text) {
      entry.text = text;
    },
    addSystemMessage(text) {
      ui.system.push(text);
    },
    updateUsersCount(count) {
      ui.users = count;
    },
    showChatScreen() {
      ui.chatShown = true;
    },
    showRoomInfo(info) {
      ui.roomInfo = info;
      ui.users = info.users;
      ui.messageCount = info.messageCount;
    },
    updateMessageCount(count) {
      ui.messageCount = count;
    },
    readRoomForm: () => ({ roomId: ui.fields.roomInput, password: ui.fields.roomPasswordInput }),
    readPassword: () => ui.fields.roomPasswordInput,
    readMessageText: () => ui.fields.messageInput,
    clearSentMessage(sent) {
      if (ui.fields.messageInput === sent) ui.fields.messageInput = '';
    },
    restoreUnsentMessage(text) {
      if (ui.fields.messageInput !== '') return false;
      ui.fields.messageInput = text;
      return true;
    },
    eraseMessageDraft() {
      ui.fields.messageInput = '';
    },
    erasePassword() {
      ui.fields.roomPasswordInput = '';
    },
    showKeysLockedNotice() {
      ui.locked += 1;
    },
    showKeysUnopenableNotice() {
      ui.unopenable += 1;
    },
    // The notices up now, by name (the unwritable one with its reason).
    notices: new Map(),
    showKeysUnsavedNotice: () => ui.notices.set('unsaved', true),
    hideKeysUnsavedNotice: () => ui.notices.delete('unsaved'),
    showKeysUnwritableNotice: (reason) => ui.notices.set('unwritable', reason),
    hideKeysUnwritableNotice: () => ui.notices.delete('unwritable'),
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
      return { keyPair: { publicKey: 'own-public', privateKey: 'own-private' }, temporary: false, fallback: false };
    },
    async generateSessionKey(adopt) {
      const key = { id: 'generated' };
      const room = adopt(key);
      key.id = `generated-${room}`;
      await keyStorage.storeSessionKey(room, key);
      return key;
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
    async decryptSessionKey(privateKey, wrapped) {
      if (keys.decryptGate) await keys.decryptGate(wrapped);
      if (wrapped.startsWith('garbage')) throw new Error('Session key decryption failed');
      return { id: `unwrapped(${wrapped} with ${privateKey})` };
    },
    async encryptMessage(key, text) {
      if (keys.encryptGate) await keys.encryptGate(text);
      if (!key) throw new Error('No session key available');
      return { encrypted: `cipher(${text})`, iv: `iv${clock.now}` };
    },
    // The text names the key it was opened with, so a test sees which one.
    async decryptMessage(key, encrypted) {
      if (keys.decryptMessageGate) await keys.decryptMessageGate(encrypted);
      return `plain(${encrypted} with ${key.id})`;
    },
  };

  const security = {
    sanitizeInput: (input) => (typeof input === 'string' ? input.trim().slice(0, MAX_MESSAGE_LENGTH) : ''),
    isValidRoomId: (id) => typeof id === 'string' && /^[A-Za-z0-9_-]{1,32}$/.test(id),
    canSendMessage(sender) {
      if (clock.now - sender.lastMessageTime < MESSAGE_RATE_LIMIT) return false;
      sender.lastMessageTime = clock.now;
      return true;
    },
    generateSecureId: (length) => 'C0FFEE'.slice(0, length),
  };

  const env = {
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
  const { state } = app;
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
