// Helpers for the protocol suites: the echo server on a loopback port, raw
// Engine.IO requests over HTTP and WebSocket, and small waiting tools.
import { spawnListening } from '../../../tests/support/listening-process.mjs';
import http from 'node:http';
import { once } from 'node:events';
import { io } from 'socket.io-client';
import WebSocket from 'ws';

export const RS = '\x1e';

export async function startEcho(args = []) {
  const bin = process.env.ECHO_BIN;
  if (!bin) throw new Error('ECHO_BIN is not set; run the tests through ctest');
  const echo = await spawnListening('echo server', bin, ['--listen', '127.0.0.1:0', ...args], {
    echoOutput: Boolean(process.env.ECHO_VERBOSE),
  });
  return {
    ...echo,
    // Graceful stop. Anything but exit status 0 (a crash, a sanitizer
    // report) fails the caller, with the server's output.
    async stop(signal = 'SIGTERM', options) {
      const result = await echo.stop(signal, options);
      if (result.code !== 0)
        throw new Error(`echo server ended with ${result.code ?? result.signal}:\n${echo.stderr()}`);
      return result;
    },
  };
}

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

// A raw WebSocket to the engine; `messages` collects what arrives, and
// next() waits for the next one.
export function rawSocket(server, query = {}, headers = {}) {
  const qs = new URLSearchParams({ EIO: '4', transport: 'websocket', ...query }).toString();
  const ws = new WebSocket(`ws://${server.host}:${server.port}/socket.io/?${qs}`, { headers });
  const queue = [];
  const waiters = [];
  // Every message with the time it came (performance.now()), for timing checks.
  const arrivals = [];
  ws.on('message', (data, isBinary) => {
    const msg = isBinary ? Buffer.from(data) : data.toString();
    arrivals.push({ msg, at: performance.now() });
    const w = waiters.shift();
    if (w) w(msg);
    else queue.push(msg);
  });
  let closedAt = null;
  const closed = new Promise((resolve) =>
    ws.once('close', (code) => {
      closedAt = performance.now();
      resolve(code);
    }),
  );
  return {
    ws,
    closed,
    arrivals,
    get closedAt() {
      return closedAt;
    },
    open: () => (ws.readyState === WebSocket.OPEN ? Promise.resolve() : once(ws, 'open')),
    send: (data) => ws.send(data),
    next(timeoutMs = 3000) {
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
    async nextNonPing(timeoutMs = 3000) {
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
