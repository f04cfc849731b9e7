#!/usr/bin/env node
// End-to-end benchmark of the whole app (prints figures; not a test).
//
// Two real desktop hosts under Xvfb chat in one room through a local relay:
// the message round trip (Enter in one window -> entry shown in the other;
// median and p99 over N messages, alternating senders) and the whole-app
// memory of a host in the room. Then, in the same run, bench/host-start.mjs
// --warm and bench/host-start.mjs: warm and cold start to the first paint and
// to "Ready to join a room", and whole-app memory, beside the same content in
// Chromium app mode.
//
// Usage: node bench/e2e-chat.mjs [BUILD_DIR=build/test] [--messages N]
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { startRelay } from '../tests/support/relay.mjs';
import { HostChatUser } from '../tests/support/host-chat.mjs';
import { median, pssKiB, quantile } from './lib/procfs.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const args = process.argv.slice(2);
const messagesArg = args.indexOf('--messages');
const messageCount = messagesArg >= 0 ? Number(args.splice(messagesArg, 2)[1]) : 40;
const buildDir = resolve(args[0] ?? 'build/test');
const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
const serverUrl = /^SERVER_URL:STRING=(.*)$/m.exec(cache)[1];
process.env.HOST_BIN ??= join(buildDir, 'host/kelvarin-desktop');
process.env.RELAY_BIN ??= join(buildDir, 'relay/kelvarin-relay');
process.env.KELVARIN_CONTENT_DIR ??= join(buildDir, 'content/dist');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

async function roundTrips(alice, bob) {
  const samples = [];
  for (let i = 0; i < messageCount; i++) {
    const [from, to] = i % 2 === 0 ? [alice, bob] : [bob, alice];
    const text = `bench ${i} ${Date.now()}`;
    const seen = await to.watchFor(text);
    const sentAt = await from.send(text);
    const { at } = await seen();
    samples.push(at - sentAt);
    await sleep(550); // each sender stays above the 1000 ms send spacing
  }
  return samples;
}

async function main() {
  const port = Number(new URL(serverUrl).port);
  let relay = await startRelay({ port, store: 'memory' });
  const dataHomes = [
    mkdtempSync(join(tmpdir(), 'kelvarin-bench-a-')),
    mkdtempSync(join(tmpdir(), 'kelvarin-bench-b-')),
  ];
  let alice;
  let bob;
  try {
    [alice, bob] = await Promise.all([
      HostChatUser.start('alice', { dataHome: dataHomes[0] }),
      HostChatUser.start('bob', { dataHome: dataHomes[1] }),
    ]);
    const roomId = await alice.join('');
    await alice.waitCanSend();
    await bob.join(roomId);
    await bob.waitCanSend();
    const trips = await roundTrips(alice, bob);
    const chatPss = pssKiB(alice.host.pid);
    await Promise.all([alice.stop(), bob.stop()]);
    alice = bob = null;
    // host-start.mjs runs its own relay on the same port.
    await relay.stop();
    relay = null;

    console.log(`Kelvarin end-to-end benchmark: two desktop hosts in one room, ${messageCount} messages`);
    console.log(
      `  message round trip (Enter -> shown in the other host): median ${fmt(median(trips))}, p99 ${fmt(quantile(trips, 0.99))}`,
    );
    console.log(`  whole-app memory (PSS) of a host in the room: ${mib(chatPss)}`);
    const startBench = (label, args) => {
      console.log(`${label} beside Chromium app mode (bench/host-start.mjs ${args.join(' ')}):`);
      return new Promise((res, rej) => {
        const child = spawn(process.execPath, [join(here, 'host-start.mjs'), ...args], {
          stdio: ['ignore', 'inherit', 'inherit'],
        });
        child.once('exit', (code) => (code === 0 ? res() : rej(new Error(`host-start.mjs exited with ${code}`))));
      });
    };
    await startBench('Warm start and whole-app memory', ['--warm', '--runs', '5']);
    await startBench('Cold start (no key file) and whole-app memory', ['--runs', '5']);
  } finally {
    await Promise.all([alice?.stop(), bob?.stop()]);
    await relay?.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
