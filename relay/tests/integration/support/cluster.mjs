// Relay nodes of one cluster for the tests: real kelvarin-relay processes on
// loopback sharing one data directory and secret, and a raw node-link peer
// that speaks the link protocol itself.
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { spawnListening } from '../../../../tests/support/listening-process.mjs';

export function clusterFiles(secret = randomBytes(24).toString('base64')) {
  const dir = mkdtempSync(join(tmpdir(), 'kelvarin-cluster-'));
  const secretFile = join(dir, 'secret');
  writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
  return { dir, dataDir: join(dir, 'data'), secretFile, secret };
}

// Starts node `id`; `nodePort` null: no node listener; `peers`: started
// nodes (or { id, nodePort }) it should know.
export async function startNode({ id, files, nodePort = 0, peers = [], listen = '127.0.0.1:0', args = [], secretFile }) {
  const argv = [
    '--listen', listen, '--store', 'sqlite', '--data-dir', files.dataDir, '--node-id', String(id),
    '--cluster-secret-file', secretFile ?? files.secretFile, '--password-failures', '0', ...args,
  ];
  if (nodePort !== null) argv.push('--node-listen', `127.0.0.1:${nodePort}`);
  for (const p of peers) argv.push('--node-peer', `${p.id}@127.0.0.1:${p.nodePort}`);
  const relay = await spawnListening(`node ${id}`, process.env.RELAY_BIN, argv, { echoOutput: true });
  let linkPort = null;
  if (nodePort !== null) {
    for (let i = 0; i < 100 && linkPort === null; i++) {
      const m = /node links on [\d.]+:(\d+)/.exec(relay.stderr());
      if (m) linkPort = Number(m[1]);
      else await new Promise((r) => setTimeout(r, 50));
    }
    if (linkPort === null) throw new Error(`node ${id} did not say where it takes node links`);
  }
  return { ...relay, id, nodePort: linkPort };
}

export async function metric(node, name) {
  const text = await (await fetch(`${node.url}/metrics`)).text();
  const m = new RegExp(`^${name} (\\d+)$`, 'm').exec(text);
  return m ? Number(m[1]) : null;
}

// Waits until `check` holds (a few seconds at most), for state that settles
// over the node links.
export async function eventually(check, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const linksUp = (node, n) =>
  eventually(async () => (await metric(node, 'kelvarin_relay_cluster_links')) === n, `node ${node.id} has ${n} links`);

// --- the node-link protocol, written out independently for the raw peer

const u16 = (v) => Buffer.from([v >> 8, v & 0xff]);
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const text = (s) => { const b = Buffer.from(s); return Buffer.concat([u32(b.length), b]); };
export const frame = (type, ...fields) => {
  const body = Buffer.concat([Buffer.from([type]), ...fields]);
  return Buffer.concat([u32(body.length), body]);
};
export const TYPES = { hello: 1, auth: 2, memberJoined: 3, memberLeft: 4, roomEvent: 5, directEvent: 6, heartbeat: 7 };
export const helloFrame = (node, nonce) => frame(TYPES.hello, u16(1), u32(node), text(nonce));
export const memberJoinedFrame = (room, user, name, key) => frame(TYPES.memberJoined, text(room), text(user), text(name), text(key));
export const memberLeftFrame = (room, user) => frame(TYPES.memberLeft, text(room), text(user));

export function linkMac(secret, role, sender, receiver, senderNonce, receiverNonce) {
  return createHmac('sha256', secret)
    .update(Buffer.concat([Buffer.from('kelvarin node link 1'), Buffer.from(role), u32(sender), u32(receiver), receiverNonce, senderNonce]))
    .digest();
}

// A TCP connection to a node's link port that collects the frames it gets.
export class RawLink {
  static async open(port) {
    const link = new RawLink();
    link.socket = connect(port, '127.0.0.1');
    link.buffer = Buffer.alloc(0);
    link.frames = [];
    link.waiters = [];
    link.closed = new Promise((resolve) => link.socket.once('close', resolve));
    link.socket.on('error', () => {});
    link.socket.on('data', (chunk) => {
      link.buffer = Buffer.concat([link.buffer, chunk]);
      while (link.buffer.length >= 4) {
        const n = link.buffer.readUInt32BE(0);
        if (link.buffer.length < 4 + n) break;
        link.frames.push(link.buffer.subarray(4, 4 + n));
        link.buffer = link.buffer.subarray(4 + n);
      }
      link.waiters = link.waiters.filter((w) => !w());
    });
    await new Promise((resolve, reject) => { link.socket.once('connect', resolve); link.socket.once('error', reject); });
    return link;
  }

  next(type, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const i = this.frames.findIndex((f) => f[0] === type);
        if (i < 0) return false;
        clearTimeout(timer);
        resolve(this.frames.splice(i, 1)[0]);
        return true;
      };
      const timer = setTimeout(() => reject(new Error(`no frame of type ${type}`)), timeoutMs);
      if (!attempt()) this.waiters.push(attempt);
    });
  }

  write(bytes) { this.socket.write(bytes); }

  // Completes the handshake as node `id` dialling node `peerId` with `secret`.
  async handshake(id, peerId, secret) {
    const nonce = randomBytes(32);
    this.write(helloFrame(id, nonce));
    const hello = await this.next(TYPES.hello);
    const theirNonce = hello.subarray(11, 43);
    this.write(frame(TYPES.auth, text(linkMac(secret, 'D', id, peerId, nonce, theirNonce))));
    const auth = await this.next(TYPES.auth);
    return auth.subarray(5).equals(linkMac(secret, 'A', peerId, id, theirNonce, nonce));
  }

  close() { this.socket.destroy(); }
}
