// Client logic entry: bundled into /main.js and loaded after the Socket.IO
// client, before the page body is built. The imports run in this order; the
// first one stops everything when the page has no cryptographic service.
import './session/crypto-check.js';
import { state, constants, SERVER_URL, isRunningInDesktopHost } from './session/state.js';
import { createApp } from './session/app.js';
import { setupEventListeners } from './ui/controls.js';
import { updateStatus, updateInputState, updateConnectionStatus, autoResize } from './ui/status.js';
import { displayMessage, addSystemMessage, updateUsersCount } from './ui/messages.js';
import { generateKeyPair } from './keys/key-pair.js';
import {
  generateSessionKey,
  exportPublicKey,
  importPublicKey,
  encryptSessionKey,
  decryptSessionKey,
  encryptMessage,
} from './keys/crypto.js';
import { keyStorage } from './keys/key-storage.js';
import { SecurityUtils } from './keys/security-utils.js';
import { RozidaRuroError } from './keys/errors.js';

const app = createApp({
  state,
  constants,
  isDesktopHost: isRunningInDesktopHost,
  io: (url, options) => window.io(url, options),
  serverUrl: SERVER_URL,
  ui: { updateStatus, updateInputState, updateConnectionStatus, autoResize, displayMessage, addSystemMessage, updateUsersCount },
  keys: { generateKeyPair, generateSessionKey, exportPublicKey, importPublicKey, encryptSessionKey, decryptSessionKey, encryptMessage },
  keyStorage,
  security: SecurityUtils,
  RozidaRuroError,
  doc: document,
  win: window,
  timers: {
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
  },
  // The console object itself, so the console rule below reaches every line.
  log: console,
});

const { joinRoom, createRoom, sendMessage } = app;

function startUp() {
  try {
    if (setupEventListeners({ joinRoom, createRoom, sendMessage }) === false) return;
  } catch (error) {
    console.error('Error setting up event listeners:', error);
    updateStatus('Error initializing interface', true);
    return;
  }
  app.initializeApp();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp, { once: true });
else startUp();

if (isRunningInDesktopHost) {
  app.startSessionKeyBackup();
  window.addEventListener('beforeunload', () => {
    console.log('Closing: the desktop host saves the key store by itself when the application closes');
  });
}

app.startConnectionHealth();

// Never shown inside another page's frame: take the whole window instead.
try {
  if (window.top !== window.self) window.top.location = window.location.href;
} catch (error) {
  console.warn('Frame check could not navigate the top-level page:', error);
}

document.addEventListener('securitypolicyviolation', (event) => {
  console.error('CSP Violation:', {
    violatedDirective: event.violatedDirective,
    blockedURI: event.blockedURI,
    lineNumber: event.lineNumber,
    columnNumber: event.columnNumber,
  });
});

window.RozidaRuro = Object.freeze({ joinRoom, createRoom, sendMessage, debugCurrentState: app.debugCurrentState });

if (isRunningInDesktopHost) {
  console.log('Desktop host detected - diagnostics enabled (window.debugKelvarin)');
  window.debugKelvarin = Object.freeze({ ...app.diagnostics });
}

// Outside the desktop host the console only speaks on a loopback development
// address; anywhere else it stays silent for the life of the page.
if (!isRunningInDesktopHost && !['localhost', '127.0.0.1'].includes(window.location.hostname)) {
  const discard = () => {};
  console.log = discard;
  console.warn = discard;
  console.error = discard;
}
