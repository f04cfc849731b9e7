#!/usr/bin/env node
// End-to-end benchmark of the whole app (prints figures; not a test).
//
// Two real desktop hosts under Xvfb chat in one room through a local relay:
//   - message round trip: Enter in one window -> entry shown in the other
//     (median and p99 over N messages, alternating senders);
//   - warm start: exec -> "Ready to join a room" with an existing key file;
//   - whole-app memory: PSS of a host and all its WebKit processes,
// beside the same content in Chromium app mode, measured in the same run.
//
// Usage: node bench/e2e-chat.mjs [BUILD_DIR=build/test] [--messages N]
import { readFileSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { spawn } from 'node:child_process';
import { startRelay } from '../tests/support/relay.mjs';
import { startHost, startXvfb } from '../tests/support/host.mjs';
import { HostChatUser } from '../tests/support/host-chat.mjs';
import { startStaticServer } from '../tests/support/static-server.mjs';
import { chromiumPath } from '../tests/support/chromium.mjs';
import { chromium } from 'playwright-core';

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
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};
const median = (values) => quantile(values, 0.5);
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// PSS (KiB) of a process and all its descendants.
function treePss(rootPid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // the process ended while we looked
    }
  }
  let total = 0;
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // gone
    }
    stack.push(...(children.get(pid) ?? []));
  }
  return total;
}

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

// Wall-clock ms at which a process was exec'd (10 ms resolution).
const bootTimeMs = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
function execTimeMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  return bootTimeMs + startTicks * 10; // USER_HZ is 100 on Linux
}

// Resolves in the page with the wall-clock time the status first reads ready
// (polled every 5 ms; if it is ready already, the time of the first look).
function waitReady() {
  return new Promise((resolve) => {
    const ready = () => document.getElementById('statusText')?.textContent.trim() === 'Ready to join a room';
    const check = () => (ready() ? resolve(performance.timeOrigin + performance.now()) : setTimeout(check, 5));
    check();
  });
}

async function warmStarts(dataHome, runs = 5) {
  const times = [];
  let pss = 0;
  for (let i = 0; i < runs; i++) {
    const host = await startHost({ dataHome });
    try {
      const readyAt = await host.evaluate(waitReady);
      times.push(readyAt - execTimeMs(host.pid));
      await sleep(1000);
      pss = Math.max(pss, treePss(host.pid));
    } finally {
      await host.stop();
    }
  }
  return { times, pss };
}

// The same content in Chromium app mode: time to "Ready to join a room"
// (seen through the DevTools protocol) and the PSS of the whole browser.
async function chromiumAppMode(display, runs = 5) {
  const content = await startStaticServer(process.env.KELVARIN_CONTENT_DIR);
  const times = [];
  let pss = 0;
  try {
    for (let i = 0; i < runs; i++) {
      const profile = mkdtempSync(join(tmpdir(), 'kelvarin-bench-chromium-'));
      const started = Date.now();
      const argv = [`--app=${content.url}`, `--user-data-dir=${profile}`, '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic', '--remote-debugging-port=0'];
      if (process.getuid?.() === 0) argv.push('--no-sandbox');
      const child = spawn(chromiumPath(), argv, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      const wsUrl = await new Promise((res, rej) => {
        const timer = setTimeout(() => rej(new Error(`chromium did not start:\n${stderr}`)), 30000);
        child.stderr.on('data', (d) => {
          stderr += d;
          const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
          if (m) {
            clearTimeout(timer);
            res(m[1]);
          }
        });
      });
      const port = new URL(wsUrl).port;
      let readyAt = null;
      while (readyAt === null && Date.now() - started < 30000) {
        readyAt = await readyTimeViaCdp(port, content.url).catch(() => null);
        if (readyAt === null) await sleep(20);
      }
      times.push(readyAt - execTimeMs(child.pid));
      await sleep(1000);
      pss = Math.max(pss, treePss(child.pid));
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    }
  } finally {
    await content.close();
  }
  return { times, pss };
}

async function readyTimeViaCdp(port, contentUrl) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  try {
    const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(contentUrl));
    return page ? await page.evaluate(waitReady) : null;
  } finally {
    await browser.close().catch(() => {});
  }
}

async function main() {
  const port = Number(new URL(serverUrl).port);
  const relay = await startRelay({ port, store: 'memory' });
  const dataHomes = [mkdtempSync(join(tmpdir(), 'kelvarin-bench-a-')), mkdtempSync(join(tmpdir(), 'kelvarin-bench-b-'))];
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
    const chatPss = treePss(alice.host.pid);
    await Promise.all([alice.stop(), bob.stop()]);
    alice = bob = null;

    const host = await warmStarts(dataHomes[0]);
    const xvfb = await startXvfb();
    let chromium;
    try {
      chromium = await chromiumAppMode(xvfb.display);
    } finally {
      await xvfb.stop();
    }

    console.log(`Kelvarin end-to-end benchmark (${messageCount} messages, ${host.times.length} warm starts each)`);
    console.log(`  message round trip (Enter -> shown in the other host): median ${fmt(median(trips))}, p99 ${fmt(quantile(trips, 0.99))}`);
    console.log(`  warm start to "Ready to join a room": host median ${fmt(median(host.times))}, Chromium app mode median ${fmt(median(chromium.times))}`);
    console.log(`  whole-app memory (PSS): host ${mib(host.pss)} idle, ${mib(chatPss)} in a room; Chromium app mode ${mib(chromium.pss)}`);
  } finally {
    await Promise.all([alice?.stop(), bob?.stop()]);
    await relay.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
