// Stand-in for the client logic in the interface's browser tests: wires the
// real controls to recording stubs and exposes the interface modules, so the
// page can be driven without a relay or the session logic.
import { setupEventListeners } from '../../src/ui/controls.js';
import { createInterface } from '../../src/ui/index.js';

// The interface as the client logic gets it; `state` stands in for the
// session's link and key, which decide what the input controls show.
const ui = createInterface({ log: console });
const state = { sessionKey: null, isConnected: false };
const status = {
  updateStatus: ui.updateStatus,
  updateConnectionStatus: ui.updateConnectionStatus,
  autoResize: ui.autoResize,
  updateInputState: () =>
    ui.updateInputState({ connected: state.isConnected === true, hasSessionKey: Boolean(state.sessionKey) }),
};

const calls = [];
const keyEvents = [];
const record = (name) => () => {
  calls.push({ name, text: document.getElementById('messageInput')?.value ?? null });
};

// Entries built the way the message list builds them.
function addEntry({ kind, name, initials, time, text, id }) {
  const group = document.createElement('div');
  group.className = `message-group ${kind}`;
  const header = document.createElement('div');
  header.className = 'message-header';
  const avatar = document.createElement('div');
  avatar.className = kind === 'sent' ? 'user-avatar own' : 'user-avatar';
  avatar.textContent = kind === 'system' ? 'ℹ️' : initials;
  const user = document.createElement('span');
  user.className = 'user-name';
  user.textContent = kind === 'system' ? 'System' : name;
  const when = document.createElement('span');
  when.className = 'message-time';
  when.textContent = time;
  header.append(avatar, user, when);
  const content = document.createElement('div');
  content.className = kind === 'sent' ? 'message-content own' : 'message-content';
  if (kind !== 'system') content.dataset.messageId = id ?? '';
  content.textContent = text;
  group.append(header, content);
  document.getElementById('messagesContainer').append(group);
  return group;
}

// The screen switch of a room entry.
function showChat(roomId) {
  document.getElementById('welcomeScreen').style.display = 'none';
  document.getElementById('chatScreen').style.display = 'flex';
  document.getElementById('roomInfo').style.display = 'flex';
  document.getElementById('inputSection').style.display = 'block';
  document.getElementById('currentRoomId').textContent = roomId;
}

window.__ui = { calls, keyEvents, state, status, ui, addEntry, showChat, wired: false, wiringError: null };

document.addEventListener('DOMContentLoaded', () => {
  try {
    setupEventListeners(
      { joinRoom: record('joinRoom'), createRoom: record('createRoom'), sendMessage: record('sendMessage') },
      ui,
    );
    window.__ui.wired = true;
  } catch (error) {
    window.__ui.wiringError = String(error);
  }
  // Registered after the wiring, so it sees what the bindings did to each key.
  for (const type of ['keydown', 'keypress']) {
    document.addEventListener(type, (event) => {
      keyEvents.push({
        type,
        key: event.key,
        target: event.target.id || event.target.tagName,
        prevented: event.defaultPrevented,
      });
    });
  }
});
