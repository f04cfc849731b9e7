// Whole-app scenarios: the built page in real Chromium, several clients at
// once, against a relay listening on the port of the build's SERVER_URL.
//
// The relay is the real kelvarin-relay (RELAY_BIN) when it is built;
// KELVARIN_E2E_RELAY=baseline picks the socket.io baseline relay instead.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer, request as httpRequest } from 'node:http';
import { startRelay } from '../support/relay.mjs';
import { spawnListening } from '../support/listening-process.mjs';
import { startStaticServer } from '../support/static-server.mjs';
import { launchChromium } from '../support/chromium.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export const SERVER_URL = process.env.SERVER_URL;
export const serverPort = () => Number(new URL(SERVER_URL).port);
export const skipReason = !process.env.SERVER_URL || !process.env.KELVARIN_CONTENT_DIR ? 'run through ctest' : false;

export const usesBaseline = () => process.env.KELVARIN_E2E_RELAY === 'baseline' || !process.env.RELAY_BIN;

export const newDataDir = () => mkdtempSync(join(tmpdir(), 'kelvarin-e2e-relay-'));

async function startBaseline({ port, dataDir }) {
  const args = [
    join(root, 'bench/baseline/relay.mjs'),
    '--listen',
    `127.0.0.1:${port}`,
    '--store',
    'file',
    '--data-dir',
    dataDir,
  ];
  const relay = await spawnListening('baseline relay', process.execPath, args);
  return { ...relay, dataDir };
}

// A relay with a persistent store, so a restart on the same data directory
// keeps rooms and history. port 0 picks a free port.
export async function startTestRelay({ port = serverPort(), dataDir = newDataDir() } = {}) {
  if (usesBaseline()) return startBaseline({ port, dataDir });
  return startRelay({ port, store: 'sqlite', dataDir });
}

// An HTTP front on SERVER_URL's port that passes long-polling through to the
// relay and refuses every WebSocket upgrade, as some proxies do.
export async function startUpgradeRefusingProxy(targetPort, port = serverPort()) {
  let upgradesRefused = 0;
  const server = createServer((req, res) => {
    const upstream = httpRequest(
      { host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('upgrade', (req, socket) => {
    upgradesRefused += 1;
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((done) => server.listen(port, '127.0.0.1', done));
  return {
    get upgradesRefused() {
      return upgradesRefused;
    },
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.();
        server.close(done);
      }),
  };
}

// Records every event the page's connection sends and receives, at the
// Socket.IO client, whatever the transport. Installed before the page's
// scripts run; it wraps the global `io` the shipped client defines.
const WIRE_RECORDER = () => {
  const wire = { sent: [], received: [], socket: null };
  Object.defineProperty(window, '__wire', { value: wire });
  let current;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get: () => current,
    set(realIo) {
      const wrapped = function (...args) {
        const socket = realIo(...args);
        wire.socket = socket;
        const emit = socket.emit.bind(socket);
        socket.emit = (event, ...payload) => {
          wire.sent.push({ event, payload: payload[0], at: Date.now() });
          return emit(event, ...payload);
        };
        socket.onAny((event, payload) => wire.received.push({ event, payload, at: Date.now() }));
        return socket;
      };
      Object.assign(wrapped, realIo);
      current = wrapped;
    },
  });
  // When each entry enters the list, for ordering checks against the wire.
  window.__inserted = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node.classList?.contains('message-group')) {
          window.__inserted.push({
            at: Date.now(),
            id: node.querySelector('.message-content')?.getAttribute('data-message-id') ?? null,
          });
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
};

export class ChatClient {
  constructor(page, name) {
    this.page = page;
    this.name = name;
    this.console = [];
    page.on('console', (msg) => this.console.push({ type: msg.type(), text: msg.text() }));
    page.on('pageerror', (error) => this.console.push({ type: 'pageerror', text: String(error) }));
  }

  // `withoutRelay`: the page has no relay to reach, so a refused connection
  // may overwrite "Ready to join a room" at any moment; wait for the keys.
  static async open(browser, contentUrl, name, { withoutRelay = false } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.addInitScript(WIRE_RECORDER);
    const client = new ChatClient(page, name);
    await page.goto(contentUrl);
    if (withoutRelay) {
      await page.waitForFunction(() => window.RozidaRuro?.debugCurrentState().keysReady === true, null, {
        timeout: 20000,
      });
    } else {
      await client.waitStatus('Ready to join a room');
    }
    return client;
  }

  async close() {
    await this.page.context().close();
  }

  statusText() {
    return this.page.locator('#statusText').innerText();
  }

  async waitStatus(text, timeout = 20000) {
    await this.page.waitForFunction((t) => document.getElementById('statusText')?.innerText.trim() === t, text, {
      timeout,
    });
  }

  async waitConnected() {
    await this.page.waitForFunction(() => window.__wire.socket?.connected === true, null, { timeout: 20000 });
  }

  async createRoom(password = '') {
    await this.waitConnected();
    await this.page.fill('#roomInput', '');
    await this.page.fill('#roomPasswordInput', password);
    await this.page.click('#joinRoomBtn');
  }

  async joinRoom(roomId, password = '') {
    await this.waitConnected();
    await this.page.fill('#roomInput', roomId);
    await this.page.fill('#roomPasswordInput', password);
    await this.page.click('#joinRoomBtn');
  }

  async waitChatScreen() {
    await this.page.locator('#chatScreen').waitFor({ state: 'visible', timeout: 20000 });
  }

  async roomId() {
    return this.page.locator('#currentRoomId').innerText();
  }

  async waitInputEnabled() {
    await this.page.waitForFunction(() => document.getElementById('messageInput').disabled === false, null, {
      timeout: 20000,
    });
  }

  async inputState() {
    return this.page.evaluate(() => {
      const input = document.getElementById('messageInput');
      return {
        disabled: input.disabled,
        placeholder: input.placeholder,
        value: input.value,
        buttonDisabled: document.getElementById('sendButton').disabled,
      };
    });
  }

  async type(text) {
    await this.page.fill('#messageInput', text);
  }

  // Sends through the page's own Enter binding.
  async send(text) {
    await this.type(text);
    await this.page.press('#messageInput', 'Enter');
  }

  async entries() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('#messagesContainer > .message-group')].map((g) => {
        const content = g.querySelector('.message-content');
        return {
          kind: ['sent', 'received', 'system'].find((k) => g.classList.contains(k)),
          avatar: g.querySelector('.user-avatar').textContent,
          ownAvatar: g.querySelector('.user-avatar').classList.contains('own'),
          name: g.querySelector('.user-name').textContent,
          time: g.querySelector('.message-time').textContent,
          text: content.textContent,
          id: content.getAttribute('data-message-id'),
          childElements: content.children.length,
        };
      }),
    );
  }

  async waitEntry(predicate, description, timeout = 20000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const entries = await this.entries();
      const found = entries.find(predicate);
      if (found) return found;
      if (Date.now() > deadline)
        throw new Error(`${this.name}: no entry ${description}; have ${JSON.stringify(entries.slice(-5))}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async waitEntryCount(count, timeout = 20000) {
    await this.page.waitForFunction(
      (n) => document.querySelectorAll('#messagesContainer > .message-group').length >= n,
      count,
      { timeout },
    );
  }

  async text(id) {
    return this.page.locator(`#${id}`).innerText();
  }

  async wire() {
    return this.page.evaluate(() => ({
      sent: window.__wire.sent,
      received: window.__wire.received,
      transport: window.__wire.socket?.io?.engine?.transport?.name ?? null,
      inserted: window.__inserted,
    }));
  }

  async sentEvents(event) {
    return (await this.wire()).sent.filter((e) => e.event === event);
  }

  async receivedEvents(event) {
    return (await this.wire()).received.filter((e) => e.event === event);
  }

  async waitReceived(event, count = 1, timeout = 20000) {
    await this.page.waitForFunction(
      ([e, n]) => window.__wire.received.filter((r) => r.event === e).length >= n,
      [event, count],
      { timeout },
    );
  }

  logged(prefix) {
    return this.console.filter((c) => c.text.startsWith(prefix));
  }
}

export async function openContent() {
  const content = await startStaticServer();
  const browser = await launchChromium();
  return { content, browser };
}

// What a scenario of pages starts with: the relay on SERVER_URL (none with
// `relay: false`), the built page on a static server and a Chromium to open
// it in. client() opens one more page; close() ends all it started.
export async function openStage({ relay: withRelay = true } = {}) {
  const relay = withRelay ? await startTestRelay() : null;
  let opened;
  try {
    opened = await openContent();
  } catch (error) {
    await relay?.stop();
    throw error;
  }
  const { content, browser } = opened;
  return {
    relay,
    content,
    browser,
    client: (name, options) => ChatClient.open(browser, content.url, name, options),
    async close() {
      await browser.close();
      await content.close();
      await relay?.stop();
    },
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until a check passes, for conditions observed from outside the page.
export async function eventually(check, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last?.message}`);
    await sleep(100);
  }
}

// A member driven from Node with the official socket.io-client: its own RSA
// key pair, and the room key it makes as first member or gets handed.
export class PeerClient {
  static async connect(url = SERVER_URL) {
    const { io } = await import('socket.io-client');
    const peer = new PeerClient();
    const { subtle } = globalThis.crypto;
    peer.rsa = await subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    peer.publicKey = Buffer.from(await subtle.exportKey('spki', peer.rsa.publicKey)).toString('base64');
    peer.socket = io(url, { transports: ['websocket'], reconnection: false });
    peer.events = [];
    peer.socket.onAny((event, payload) => peer.events.push({ event, payload }));
    // Hands the room key to every newcomer, as a key-holding member does.
    peer.socket.on('user_joined', async (data) => {
      if (!peer.roomKey) return;
      const theirs = await subtle.importKey(
        'spki',
        Buffer.from(data.public_key, 'base64'),
        { name: 'RSA-OAEP', hash: 'SHA-256' },
        false,
        ['encrypt'],
      );
      const raw = await subtle.exportKey('raw', peer.roomKey);
      const wrapped = Buffer.from(await subtle.encrypt({ name: 'RSA-OAEP' }, theirs, raw)).toString('base64');
      peer.socket.emit('share_session_key', {
        room_id: peer.roomId,
        target_user_id: data.user_id,
        encrypted_key: wrapped,
      });
    });
    await new Promise((resolveConnect, reject) => {
      peer.socket.once('connect', resolveConnect);
      peer.socket.once('connect_error', reject);
    });
    return peer;
  }

  next(event, timeout = 10000) {
    return new Promise((resolveEvent, reject) => {
      const timer = setTimeout(() => reject(new Error(`peer: no ${event}`)), timeout);
      this.socket.once(event, (payload) => {
        clearTimeout(timer);
        resolveEvent(payload);
      });
    });
  }

  async createRoom(roomId, password = '') {
    const answer = this.next('room_joined');
    this.socket.emit('join_room', { room_id: roomId, public_key: this.publicKey, password });
    const joined = await answer;
    if (!joined.is_first_user) throw new Error(`peer: ${roomId} already existed`);
    this.roomId = roomId;
    this.roomKey = await globalThis.crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, [
      'encrypt',
      'decrypt',
    ]);
    return joined;
  }

  // Joins an existing room and takes the room key from a peer already in it.
  async joinRoom(roomId, keyHolder) {
    const answer = this.next('room_joined');
    this.socket.emit('join_room', { room_id: roomId, public_key: this.publicKey, password: '' });
    const joined = await answer;
    if (joined.error) throw new Error(`peer: ${joined.error}`);
    this.roomId = roomId;
    this.roomKey = keyHolder.roomKey;
    return joined;
  }

  async encrypt(text) {
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const sealed = await globalThis.crypto.subtle.encrypt(
      { name: 'AES-GCM', iv },
      this.roomKey,
      new TextEncoder().encode(text),
    );
    return { encrypted_content: Buffer.from(sealed).toString('base64'), iv: Buffer.from(iv).toString('base64') };
  }

  // Sends and waits for the relay's echo, so a burst never outruns the relay.
  // Paced well below any per-connection event limit.
  async say(text) {
    const wait = (this.lastSent ?? 0) + 70 - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    this.lastSent = Date.now();
    const payload = await this.encrypt(text);
    const echo = this.next('new_message');
    this.socket.emit('send_message', payload);
    return echo;
  }

  close() {
    this.socket.close();
  }
}
