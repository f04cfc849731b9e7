#!/usr/bin/env node
// Baseline chat relay on the official Node `socket.io` server, implementing
// the same relay contract as kelvarin-relay. It is the yardstick the relay
// benchmark compares against, and a stand-in relay for client development.
//
// Usage: node bench/baseline/relay.mjs --listen HOST:PORT
//          [--store memory|file] [--data-dir DIR] [--allowed-origin ORIGIN ...]
//          [--transports websocket,polling] [--room-idle-ms MS]
//          [--event-rate N] [--event-burst N]   (events/s per connection, 0 = no limit)
// Prints "listening on HOST:PORT" on stderr once it accepts; SIGTERM/SIGINT
// stop it gracefully (exit 0).
import { createServer } from 'node:http';
import { randomBytes, scrypt as scryptCb, timingSafeEqual } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Server } from 'socket.io';

const scrypt = promisify(scryptCb);

export const LIMITS = Object.freeze({
  maxRoomIdLength: 32,
  maxPasswordLength: 128,
  maxPublicKeyLength: 1100,
  // A 4000-code-unit message is at most 12000 UTF-8 bytes, plus the 16-byte tag.
  maxCiphertextLength: Math.ceil((12000 + 16) / 3) * 4,
  maxWrappedKeyLength: 1100,
  historySize: 256,
  eventsPerSecond: 30,
  eventBurst: 60,
  failedJoinsPerMinute: 5,
  // A reader this far behind is disconnected rather than buffered without bound.
  maxQueuedBytes: 8 * 1024 * 1024,
});

const ROOM_ID = /^[A-Za-z0-9_-]{1,32}$/;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
// DER of the rsaEncryption object identifier, 1.2.840.113549.1.1.1.
const RSA_OID = Buffer.from('06092a864886f70d010101', 'hex');

export function isCanonicalBase64(text) {
  if (typeof text !== 'string' || !BASE64.test(text)) return false;
  return Buffer.from(text, 'base64').toString('base64') === text;
}

function isRsaPublicKey(text) {
  if (!isCanonicalBase64(text) || text.length === 0 || text.length > LIMITS.maxPublicKeyLength) return false;
  const der = Buffer.from(text, 'base64');
  return der[0] === 0x30 && der.indexOf(RSA_OID) > 0 && der.indexOf(RSA_OID) < 16;
}

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function parseArgs(argv) {
  const args = {
    host: '127.0.0.1',
    port: 0,
    store: 'memory',
    dataDir: null,
    origins: [],
    transports: ['polling', 'websocket'],
    roomIdleMs: 60 * 60 * 1000,
    eventRate: LIMITS.eventsPerSecond,
    eventBurst: LIMITS.eventBurst,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--listen') {
      const m = /^(.*):(\d+)$/.exec(value());
      if (!m) throw new Error('--listen takes HOST:PORT');
      args.host = m[1].replace(/^\[|\]$/g, '');
      args.port = Number(m[2]);
    } else if (a === '--store') args.store = value();
    else if (a === '--data-dir') args.dataDir = value();
    else if (a === '--allowed-origin') args.origins.push(value());
    else if (a === '--transports') args.transports = value().split(',').filter(Boolean);
    else if (a === '--room-idle-ms') args.roomIdleMs = Number(value());
    else if (a === '--event-rate') args.eventRate = Number(value());
    else if (a === '--event-burst') args.eventBurst = Number(value());
    else throw new Error(`unknown argument: ${a}`);
  }
  if (!(args.eventRate >= 0) || !(args.eventBurst >= 1)) throw new Error('--event-rate >= 0 and --event-burst >= 1');
  if (!['memory', 'file'].includes(args.store)) throw new Error('--store is memory or file');
  if (args.store === 'file' && !args.dataDir) throw new Error('--store file needs --data-dir');
  return args;
}

// The app's own private-scheme origin and loopback development origins.
function originAllowed(origin, extra) {
  if (origin === undefined) return true; // not a browser
  if (origin === 'kelvarin://app' || extra.includes(origin)) return true;
  return /^http:\/\/(localhost|127\.0\.0\.1)(:\d+)?$/.test(origin);
}

// Rooms and their history. With the file store every change is written
// (beside the file, then renamed) before anyone is told about it.
class RoomStore {
  constructor({ store, dataDir }) {
    this.rooms = new Map();
    this.file = store === 'file' ? join(dataDir, 'baseline-relay.json') : null;
    if (this.file) {
      mkdirSync(dataDir, { recursive: true });
      if (existsSync(this.file)) {
        for (const saved of JSON.parse(readFileSync(this.file, 'utf8')).rooms ?? []) {
          this.rooms.set(saved.id, { ...saved, members: new Map(), emptySince: Date.now() });
        }
      }
    }
  }

  commit() {
    if (!this.file) return;
    const rooms = [...this.rooms.values()].map(({ id, password, messages, nextMessageId }) => ({
      id,
      password,
      messages,
      nextMessageId,
    }));
    const tmp = `${this.file}.tmp`;
    writeFileSync(tmp, JSON.stringify({ rooms }));
    renameSync(tmp, this.file);
  }

  create(id, password) {
    const room = { id, password, messages: [], nextMessageId: 1, members: new Map(), emptySince: null };
    this.rooms.set(id, room);
    return room;
  }

  purgeIdle(now, idleMs) {
    let changed = false;
    for (const [id, room] of this.rooms) {
      if (room.members.size === 0 && room.emptySince !== null && now - room.emptySince >= idleMs) {
        this.rooms.delete(id);
        changed = true;
      }
    }
    if (changed) this.commit();
  }
}

async function hashPassword(password) {
  const salt = randomBytes(16);
  const hash = await scrypt(password, salt, 32);
  return { salt: salt.toString('base64'), hash: hash.toString('base64') };
}

async function passwordMatches(stored, password) {
  if (!stored) return true;
  const hash = await scrypt(password, Buffer.from(stored.salt, 'base64'), 32);
  return timingSafeEqual(hash, Buffer.from(stored.hash, 'base64'));
}

const ADJECTIVES = [
  'Amber',
  'Brisk',
  'Calm',
  'Dusky',
  'Eager',
  'Fleet',
  'Gentle',
  'Hazel',
  'Ivory',
  'Jolly',
  'Keen',
  'Lucid',
];
const ANIMALS = [
  'Otter',
  'Heron',
  'Lynx',
  'Finch',
  'Badger',
  'Marten',
  'Wren',
  'Ibex',
  'Crane',
  'Stoat',
  'Puffin',
  'Vole',
];
function displayNameFor(userId) {
  const n = parseInt(userId.slice(0, 8), 16);
  return `${ADJECTIVES[n % ADJECTIVES.length]} ${ANIMALS[(n >>> 8) % ANIMALS.length]}`;
}

export async function startBaselineRelay(options) {
  const store = new RoomStore(options);
  const failedJoins = new Map(); // client address -> { count, since }
  const metrics = { connections: 0, relayed: 0, refused: 0 };

  const http = createServer((req, res) => {
    if (req.url === '/healthz') {
      res.writeHead(200, { 'content-type': 'text/plain' }).end('ok\n');
    } else if (req.url === '/metrics') {
      res
        .writeHead(200, { 'content-type': 'text/plain; version=0.0.4' })
        .end(
          `relay_connections ${metrics.connections}\nrelay_rooms ${store.rooms.size}\n` +
            `relay_events_relayed_total ${metrics.relayed}\nrelay_events_refused_total ${metrics.refused}\n`,
        );
    }
    // Everything else under the Socket.IO path is the server's; other paths 404 there.
  });

  const io = new Server(http, {
    transports: options.transports,
    serveClient: false,
    maxHttpBufferSize: 64 * 1024,
    cors: { origin: (origin, cb) => cb(null, originAllowed(origin, options.origins)) },
    // CORS does not cover WebSockets: check the Origin of every request.
    allowRequest: (req, cb) => cb(null, originAllowed(req.headers.origin, options.origins)),
  });

  const purge = setInterval(() => store.purgeIdle(Date.now(), options.roomIdleMs), Math.min(options.roomIdleMs, 60000));
  purge.unref();

  const slowReaders = setInterval(() => {
    for (const socket of io.of('/').sockets.values()) {
      const conn = socket.conn;
      let queued = 0;
      for (const packet of conn.writeBuffer)
        queued += typeof packet.data === 'string' ? packet.data.length : (packet.data?.byteLength ?? 0);
      const ws = conn.transport?.socket;
      if (ws && typeof ws.bufferedAmount === 'number') queued += ws.bufferedAmount;
      if (queued > LIMITS.maxQueuedBytes) socket.disconnect(true);
    }
  }, 1000);
  slowReaders.unref();

  function leaveRoom(socket, member) {
    const room = member.room;
    if (!room) return;
    room.members.delete(member.userId);
    socket.leave(room.id);
    member.room = null;
    if (room.members.size === 0) room.emptySince = Date.now();
    io.to(room.id).emit('user_left', { user_id: member.userId });
  }

  function refuse(socket, message) {
    metrics.refused += 1;
    socket.emit('error', { message });
  }

  function tooManyFailures(address, now) {
    const entry = failedJoins.get(address);
    return entry && now - entry.since < 60000 && entry.count >= LIMITS.failedJoinsPerMinute;
  }

  function noteFailure(address, now) {
    const entry = failedJoins.get(address);
    if (!entry || now - entry.since >= 60000) failedJoins.set(address, { count: 1, since: now });
    else entry.count += 1;
  }

  async function joinRoom(socket, member, data) {
    const answer = (payload) => socket.emit('room_joined', payload);
    if (!isRecord(data)) return answer({ error: 'Invalid join request' });
    const { room_id: roomId, public_key: publicKey } = data;
    const password = data.password ?? '';
    if (typeof roomId !== 'string' || !ROOM_ID.test(roomId)) return answer({ error: 'Invalid room ID' });
    if (!isRsaPublicKey(publicKey)) return answer({ error: 'Invalid public key' });
    if (typeof password !== 'string' || password.length > LIMITS.maxPasswordLength)
      return answer({ error: 'Invalid password' });

    const address = socket.handshake.address;
    let room = store.rooms.get(roomId);
    let isFirstUser = false;
    if (!room) {
      const hashed = password !== '' ? await hashPassword(password) : null;
      room = store.rooms.get(roomId); // created by someone else meanwhile?
      if (!room) {
        room = store.create(roomId, hashed);
        store.commit();
        isFirstUser = true;
      }
    }
    if (!isFirstUser) {
      const now = Date.now();
      if (tooManyFailures(address, now)) return answer({ error: 'Too many failed attempts. Try again later.' });
      if (!(await passwordMatches(room.password, password))) {
        noteFailure(address, now);
        return answer({ error: 'Invalid room password' });
      }
    }
    if (!socket.connected) return undefined;

    if (member.room && member.room !== room) leaveRoom(socket, member);
    const rejoin = member.room === room;
    member.room = room;
    member.publicKey = publicKey;
    room.members.set(member.userId, member);
    room.emptySince = null;
    socket.join(room.id);

    const userKeys = {};
    for (const [id, m] of room.members) userKeys[id] = m.publicKey;
    answer({
      room_id: room.id,
      user_id: member.userId,
      display_name: member.displayName,
      user_keys: userKeys,
      users: [...room.members.keys()],
      message_count: room.messages.length,
      messages: room.messages,
      is_first_user: isFirstUser,
    });
    if (!rejoin) {
      socket
        .to(room.id)
        .emit('user_joined', { user_id: member.userId, public_key: publicKey, display_name: member.displayName });
    }
    return undefined;
  }

  io.on('connection', (socket) => {
    metrics.connections += 1;
    const userId = randomBytes(16).toString('hex');
    const member = { userId, displayName: displayNameFor(userId), publicKey: null, room: null, socket };
    const eventRate = options.eventRate ?? LIMITS.eventsPerSecond;
    const eventBurst = options.eventBurst ?? LIMITS.eventBurst;
    let tokens = eventBurst;
    let refilled = Date.now();
    // Events of one connection are handled in the order they came, also
    // while a join waits for its password check.
    let queue = Promise.resolve();
    let queued = 0;
    const inOrder = (handler) => (data) => {
      if (queued === 0) {
        const result = handler(data);
        if (result && typeof result.then === 'function') {
          queued += 1;
          queue = result
            .catch(() => refuse(socket, 'Request failed'))
            .finally(() => {
              queued -= 1;
            });
        }
        return;
      }
      queued += 1;
      queue = queue
        .then(() => handler(data))
        .catch(() => refuse(socket, 'Request failed'))
        .finally(() => {
          queued -= 1;
        });
    };

    socket.emit('user_connected', { user_id: userId });

    socket.use((packet, next) => {
      if (eventRate === 0) return next(); // no limit
      const now = Date.now();
      tokens = Math.min(eventBurst, tokens + ((now - refilled) / 1000) * eventRate);
      refilled = now;
      if (tokens < 1) {
        metrics.refused += 1;
        return undefined; // dropped
      }
      tokens -= 1;
      return next();
    });

    socket.on(
      'join_room',
      inOrder((data) => joinRoom(socket, member, data)),
    );

    socket.on(
      'request_session_key',
      inOrder((data) => {
        const room = member.room;
        if (!room || !isRecord(data) || data.room_id !== room.id || !isRsaPublicKey(data.public_key)) {
          return refuse(socket, 'Invalid key request');
        }
        metrics.relayed += 1;
        socket
          .to(room.id)
          .emit('request_session_key', { room_id: room.id, requester_user_id: userId, public_key: data.public_key });
        return undefined;
      }),
    );

    socket.on(
      'share_session_key',
      inOrder((data) => {
        const room = member.room;
        if (!room || !isRecord(data) || typeof data.target_user_id !== 'string')
          return refuse(socket, 'Invalid key share');
        const { encrypted_key: key } = data;
        if (!isCanonicalBase64(key) || key.length === 0 || key.length > LIMITS.maxWrappedKeyLength)
          return refuse(socket, 'Invalid key share');
        const target = room.members.get(data.target_user_id);
        if (!target || target === member) return undefined; // not in the sender's room: dropped
        metrics.relayed += 1;
        target.socket.emit('session_key_received', { room_id: room.id, encrypted_key: key, sender_id: userId });
        return undefined;
      }),
    );

    socket.on(
      'send_message',
      inOrder((data) => {
        const room = member.room;
        if (!room) return refuse(socket, 'Not in a room');
        if (!isRecord(data)) return refuse(socket, 'Invalid message');
        const { encrypted_content: content, iv } = data;
        if (!isCanonicalBase64(content) || content.length < 24 || content.length > LIMITS.maxCiphertextLength)
          return refuse(socket, 'Invalid message');
        if (!isCanonicalBase64(iv) || Buffer.from(iv, 'base64').length !== 12) return refuse(socket, 'Invalid message');
        const message = {
          id: `${room.id}-${room.nextMessageId++}`,
          sender_id: userId,
          display_name: member.displayName,
          encrypted_content: content,
          iv,
          timestamp: Date.now() / 1000,
        };
        room.messages.push(message);
        if (room.messages.length > LIMITS.historySize)
          room.messages.splice(0, room.messages.length - LIMITS.historySize);
        store.commit();
        metrics.relayed += 1;
        io.to(room.id).emit('new_message', { ...message, message_count: room.messages.length });
        return undefined;
      }),
    );

    // The client's own keep-alive ping needs no answer.
    socket.on('ping', () => {});

    socket.on('disconnect', () => {
      metrics.connections -= 1;
      leaveRoom(socket, member);
    });
  });

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(options.port, options.host, resolve);
  });
  const { address, port } = http.address();
  return {
    host: address,
    port,
    close: () =>
      new Promise((resolve) => {
        clearInterval(purge);
        clearInterval(slowReaders);
        io.close(() => resolve());
      }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`baseline-relay: ${error.message}\n`);
    process.exit(2);
  }
  const relay = await startBaselineRelay(options);
  process.stderr.write(`listening on ${relay.host}:${relay.port}\n`);
  const stop = async () => {
    await relay.close();
    process.exit(0);
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}
