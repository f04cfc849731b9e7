// Helpers for the protocol suites: the echo server on a loopback port, raw
// Engine.IO requests over HTTP and WebSocket, and small waiting tools.
import { spawnListening } from '../../../tests/support/listening-process.mjs';
import http from 'node:http';
import { once } from 'node:events';
import { io } from 'socket.io-client';
import WebSocket from 'ws';

export const RS = '\x1e';

// One of the example servers (its binary named by `binVariable`) on a
// loopback port. stop() is graceful; anything but exit status 0 (a crash, a
// sanitizer report) fails the caller, with the server's output.
export async function startExample(what, binVariable, args = []) {
  const bin = process.env[binVariable];
  if (!bin) throw new Error(`${binVariable} is not set; run the tests through ctest`);
  const server = await spawnListening(what, bin, ['--listen', '127.0.0.1:0', ...args], {
    echoOutput: Boolean(process.env.ECHO_VERBOSE),
  });
  return {
    ...server,
    async stop(signal = 'SIGTERM', options) {
      const result = await server.stop(signal, options);
      if (result.code !== 0) throw new Error(`${what} ended with ${result.code ?? result.signal}:\n${server.stderr()}`);
      return result;
    },
  };
}

export const startEcho = (args = []) => startExample('echo server', 'ECHO_BIN', args);

// One HTTP request on a fresh connection; resolves with status, headers, body.
export function request(server, { method = 'GET', path = '/socket.io/', query = {}, headers = {}, body } = {}) {
  const qs = new URLSearchParams(query).toString();
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: server.host, port: server.port, method, path: qs ? `${path}?${qs}` : path, headers, agent: false },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          data += c;
        });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export const engineQuery = (extra = {}) => ({ EIO: '4', transport: 'polling', ...extra });

// A polling handshake; resolves with the parsed open packet.
export async function handshake(server, headers = {}) {
  const res = await request(server, { query: engineQuery(), headers });
  if (res.status !== 200 || res.body[0] !== '0') throw new Error(`handshake failed: ${res.status} ${res.body}`);
  return JSON.parse(res.body.slice(1));
}

export const poll = (server, sid, headers = {}) => request(server, { query: engineQuery({ sid }), headers });
export const post = (server, sid, body, headers = {}) =>
  request(server, {
    method: 'POST',
    query: engineQuery({ sid }),
    body,
    headers: { 'content-type': 'text/plain;charset=UTF-8', ...headers },
  });

// A raw WebSocket to the engine at `path`: `arrivals` keeps every message
// with the time it came (performance.now()), next() waits for the next one
// (text as string, binary as Buffer), `closed` resolves with the close code.
// With `autoPong` set the socket answers the server's pings by itself (they
// stay in `arrivals`). `quietErrors` leaves socket errors to `closed`, for
// tests whose server cuts connections.
export function rawSocket(
  server,
  query = {},
  headers = {},
  { path = '/socket.io/', nextTimeoutMs = 3000, quietErrors = false } = {},
) {
  const qs = new URLSearchParams({ EIO: '4', transport: 'websocket', ...query }).toString();
  const ws = new WebSocket(`ws://${server.host}:${server.port}${path}?${qs}`, { headers });
  const queue = [];
  const waiters = [];
  const arrivals = [];
  ws.on('message', (data, isBinary) => {
    const msg = isBinary ? Buffer.from(data) : data.toString();
    arrivals.push({ msg, at: performance.now() });
    if (sock.autoPong && msg === '2') return ws.send('3');
    const w = waiters.shift();
    if (w) w(msg);
    else queue.push(msg);
  });
  if (quietErrors) ws.on('error', () => {});
  let closedAt = null;
  const closed = new Promise((resolve) =>
    ws.once('close', (code) => {
      closedAt = performance.now();
      resolve(code);
    }),
  );
  const sock = {
    autoPong: false,
    ws,
    closed,
    arrivals,
    get closedAt() {
      return closedAt;
    },
    open: () => (ws.readyState === WebSocket.OPEN ? Promise.resolve() : once(ws, 'open')),
    send: (data) => ws.send(data),
    close: () => ws.close(),
    next(timeoutMs = nextTimeoutMs) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const waiter = (m) => {
          clearTimeout(timer);
          resolve(m);
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error('no message in time'));
        }, timeoutMs);
        waiters.push(waiter);
      });
    },
    // Skips heartbeat pings (answering them) until a message that is not one.
    async nextNonPing(timeoutMs = nextTimeoutMs) {
      for (;;) {
        const m = await this.next(timeoutMs);
        if (m === '2') {
          ws.send('3');
          continue;
        }
        return m;
      }
    },
  };
  return sock;
}

// Opens a raw WebSocket session and connects it to "/"; resolves after "40{sid}".
export async function connectedRawSocket(server, headers = {}) {
  const sock = rawSocket(server, {}, headers);
  await sock.open();
  const open = await sock.next();
  if (open[0] !== '0') throw new Error(`expected open packet, got ${open}`);
  sock.send('40');
  const ack = await sock.nextNonPing();
  if (!ack.startsWith('40{')) throw new Error(`expected CONNECT answer, got ${ack}`);
  return sock;
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]);
}

// socket.io-client connected to `url`, with a manager of its own and no
// reconnection; a connect_error or no connection within `timeoutMs` rejects,
// with the socket closed.
export async function connectClient(url, options = {}, timeoutMs = 5000) {
  const socket = io(url, { reconnection: false, forceNew: true, ...options });
  try {
    await withTimeout(
      new Promise((resolve, reject) => {
        socket.once('connect', resolve);
        socket.once('connect_error', reject);
      }),
      timeoutMs,
      'connect',
    );
    return socket;
  } catch (error) {
    socket.close();
    throw error;
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
