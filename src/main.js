// Client logic entry: bundled into /main.js and loaded after the Socket.IO
// client, before the page body is built. The imports run in this order; the
// first one stops everything when the page has no cryptographic service.
//
// This is the one place that knows every layer: it makes the logger, the key
// store, the key operations and the interface, and hands them to the session.
import './session/crypto-check.js';
import { SERVER_URL } from './constants.js';
import { createLog, applyConsoleRule } from './log.js';
import { createApp } from './session/app.js';
import { setupEventListeners } from './ui/controls.js';
import { createInterface } from './ui/index.js';
import { createKeyPairs } from './keys/key-pair.js';
import { createCrypto } from './keys/crypto.js';
import { createKeyStorage } from './keys/key-storage.js';
import { SecurityUtils } from './keys/security-utils.js';

// True when the host bridge is present at load time; computed once.
const hostBridge = window.__KELVARIN_HOST__;
const isRunningInDesktopHost = typeof hostBridge === 'object' && hostBridge !== null;

// The console object itself, so the console rule below reaches every line.
const log = createLog(console);

let app = null;
const keyStorage = createKeyStorage({
  host: isRunningInDesktopHost ? hostBridge : null,
  log,
  // The session decides what the user is told about a locked record.
  onLocked: () => app?.onKeysLocked(),
  onUnopenable: () => app?.onKeysUnopenable(),
  onUnsaved: () => app?.onKeysUnsaved(() => keyStorage.unsavedKeys()),
  onUnwritable: (reason) => app?.onKeysUnwritable(reason, () => keyStorage.unsavedKeys()),
});
keyStorage.probe();

const cipher = createCrypto({ log, keyStorage });
const { generateKeyPair } = createKeyPairs({ keyStorage, log });
const ui = createInterface({ log });

app = createApp({
  isDesktopHost: isRunningInDesktopHost,
  io: (url, options) => window.io(url, options),
  serverUrl: SERVER_URL,
  ui,
  keys: {
    generateKeyPair,
    generateSessionKey: cipher.generateSessionKey,
    exportPublicKey: cipher.exportPublicKey,
    importPublicKey: cipher.importPublicKey,
    encryptSessionKey: cipher.encryptSessionKey,
    decryptSessionKey: cipher.decryptSessionKey,
    encryptMessage: cipher.encryptMessage,
    decryptMessage: cipher.decryptMessage,
  },
  keyStorage,
  security: SecurityUtils,
  doc: document,
  win: window,
  timers: {
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
  },
  log,
});

const { joinRoom, createRoom, sendMessage } = app;

function startUp() {
  try {
    if (setupEventListeners({ joinRoom, createRoom, sendMessage }, ui) === false) return;
  } catch (error) {
    log.error('Error setting up event listeners:', error);
    ui.updateStatus('Error initializing interface', true);
    return;
  }
  app.initializeApp();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp, { once: true });
else startUp();

if (isRunningInDesktopHost) {
  app.startSessionKeyBackup();
  window.addEventListener('beforeunload', () => {
    log.log('Closing: the desktop host saves the key store by itself when the application closes');
  });
}

app.startConnectionHealth();

// Never shown inside another page's frame: take the whole window instead.
try {
  if (window.top !== window.self) window.top.location = window.location.href;
} catch (error) {
  log.warn('Frame check could not navigate the top-level page:', error);
}

document.addEventListener('securitypolicyviolation', (event) => {
  log.error('CSP Violation:', {
    violatedDirective: event.violatedDirective,
    blockedURI: event.blockedURI,
    lineNumber: event.lineNumber,
    columnNumber: event.columnNumber,
  });
});

window.RozidaRuro = Object.freeze({ joinRoom, createRoom, sendMessage, debugCurrentState: app.debugCurrentState });

if (isRunningInDesktopHost) {
  log.log('Desktop host detected - diagnostics enabled (window.debugKelvarin)');
  window.debugKelvarin = Object.freeze({ ...app.diagnostics });
}

applyConsoleRule(console, { isDesktopHost: isRunningInDesktopHost, hostname: window.location.hostname });
