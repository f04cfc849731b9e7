#!/usr/bin/env node
// Start-up time and memory of the desktop host beside Chromium in app mode
// showing the same content. Prints medians over several runs; not a test.
//
//   node bench/host-start.mjs [--runs N] [--settle MS] [--warm]
//
// --warm: every run reuses one data directory (host) or profile (Chromium)
// that an unmeasured first run has filled, so the host restores its key pair
// from the key file instead of generating one.
//
// Needs a test build (HOST_BIN, RELAY_BIN and KELVARIN_CONTENT_DIR default to
// build/test). A relay listens on the build's SERVER_URL for the whole run, so
// both clients connect as they start, and the status line stays at "Ready to
// join a room" instead of racing a connection error. Start time: exec -> first
// contentful paint of the page, and exec -> the status line reading "Ready to
// join a room" (reported as n/a while the client never gets there). Memory: proportional set size (PSS) of the whole app, the
// process and every process it started (WebKit's web and network processes,
// Chromium's renderers and helpers), measured after the page has settled.
//
// Both sides get the same conditions, so the figures compare the engines and
// not the harness:
// - the same content: the host serves the build's embedded copy of
//   content/dist, Chromium gets those very files from a loopback HTTP server;
// - each on its own fresh Xvfb, both painting in software (the host's web
//   view never composites on the GPU, Chromium runs with --disable-gpu);
// - the clock starts at exec on both sides: the host's in the wrapper that
//   WebKitWebDriver runs in its place (tests/support/host-wrapper.sh stamps
//   the time, then starts the host), Chromium's just before the spawn; the
//   driver's own start-up before that is not counted;
// - both are driven while they start (the host by WebKitWebDriver through
//   WebKit's automation session, Chromium by playwright over its DevTools
//   port), and both are read the same way: the paint entry from the page's
//   own performance timeline, "ready" by an observer on the status line that
//   the first look at the page installs (see pageTimes);
// - runs alternate host, Chromium, host, ... so load on a shared machine
//   falls on both alike.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startHost, startXvfb } from '../tests/support/host.mjs';
import { startRelay } from '../tests/support/relay.mjs';
import { startStaticServer } from '../tests/support/static-server.mjs';
import { chromiumPath } from '../tests/support/chromium.mjs';
import { median, pssKiB } from './lib/procfs.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.HOST_BIN ??= join(root, 'build/test/host/kelvarin-desktop');
process.env.KELVARIN_CONTENT_DIR ??= join(root, 'build/test/content/dist');
process.env.RELAY_BIN ??= join(root, 'build/test/relay/kelvarin-relay');
const serverUrl = /^SERVER_URL:STRING=(.*)$/m.exec(readFileSync(join(root, 'build/test/CMakeCache.txt'), 'utf8'))[1];

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const at = argv.indexOf(name);
  return at >= 0 ? Number(argv[at + 1]) : fallback;
};
const RUNS = option('--runs', 5);
const WARM = argv.includes('--warm');
const SETTLE_MS = option('--settle', 3000);
const READY_TEXT = 'Ready to join a room';
const READY_TIMEOUT_MS = 10000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: first contentful paint and the time the status line said
// READY_TEXT, both as wall-clock milliseconds (null when not yet seen). The
// first look installs an observer on the status line, so a change after it
// is timed when it happens rather than at the next poll (whose round trip
// differs between WebDriver and DevTools); a line that already reads
// READY_TEXT at the first look counts at that look.
function pageTimes(readyText) {
  const paint =
    performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint') ??
    performance.getEntriesByType('paint')[0];
  const status = document.getElementById('statusText');
  const isReady = () => status.textContent.trim() === readyText;
  if (status && window.__benchReadyAt === undefined) {
    window.__benchReadyAt = isReady() ? Date.now() : null;
    if (window.__benchReadyAt === null) {
      new MutationObserver((records, observer) => {
        if (!isReady()) return;
        window.__benchReadyAt = Date.now();
        observer.disconnect();
      }).observe(status, { childList: true, characterData: true, subtree: true });
    }
  }
  return {
    paint: paint ? performance.timeOrigin + paint.startTime : null,
    ready: status ? window.__benchReadyAt : null,
    hasStatus: Boolean(status),
  };
}

async function untilReady(read) {
  const until = Date.now() + READY_TIMEOUT_MS;
  let last;
  for (;;) {
    last = await read();
    if (last.ready !== null && last.paint !== null) return last;
    if (Date.now() > until) return last;
    await sleep(10);
  }
}

const warmDataHome = WARM ? mkdtempSync(join(tmpdir(), 'kelvarin-bench-warm-')) : undefined;
const warmProfile = WARM ? mkdtempSync(join(tmpdir(), 'kelvarin-bench-chromium-warm-')) : undefined;

async function runHost() {
  const host = await startHost({ readyTimeoutMs: 30000, dataHome: warmDataHome });
  try {
    const times = await untilReady(() => host.execute(pageTimes, READY_TEXT));
    await sleep(SETTLE_MS);
    return {
      paint: times.paint - host.startedAt,
      ready: times.ready === null ? NaN : times.ready - host.startedAt,
      pss: pssKiB(host.pid),
    };
  } finally {
    await host.stop();
  }
}

async function runChromium(url) {
  const xvfb = await startXvfb();
  const profile = warmProfile ?? mkdtempSync(join(tmpdir(), 'kelvarin-bench-chromium-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  const args = [
    `--app=${url}`,
    `--user-data-dir=${profile}`,
    `--remote-debugging-port=${port}`,
    '--remote-debugging-address=127.0.0.1',
    '--window-size=600,700',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-gpu',
    '--disable-extensions',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--password-store=basic',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const startedAt = Date.now();
  // Its own config home, so its crash handlers name this run's directory.
  const env = { ...process.env, DISPLAY: xvfb.display, XDG_CONFIG_HOME: join(profile, 'config') };
  const child = spawn(chromiumPath(), args, { env, stdio: 'ignore' });
  let browser;
  try {
    let page;
    const until = Date.now() + 30000;
    while (!page) {
      try {
        browser ??= await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
        page = browser
          .contexts()
          .flatMap((c) => c.pages())
          .find((p) => p.url().startsWith(url));
      } catch {
        // not listening yet
      }
      if (!page) {
        if (Date.now() > until) throw new Error('Chromium did not show the page');
        await sleep(20);
      }
    }
    const times = await untilReady(() =>
      page.evaluate(pageTimes, READY_TEXT).catch(() => ({ paint: null, ready: null })),
    );
    await sleep(SETTLE_MS);
    const pss = pssKiB(child.pid, profile);
    return {
      paint: times.paint === null ? NaN : times.paint - startedAt,
      ready: times.ready === null ? NaN : times.ready - startedAt,
      pss,
    };
  } finally {
    await browser?.close().catch(() => {});
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    await xvfb.stop();
    // Chromium's helpers may still be writing into the profile for a moment.
    if (!warmProfile) rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const relay = await startRelay({ port: Number(new URL(serverUrl).port), store: 'memory' }).catch((err) => {
  throw new Error(`no relay on ${serverUrl} (is another one listening there?): ${err.message}`);
});
const server = await startStaticServer();
const results = { host: [], chromium: [] };
try {
  if (WARM) {
    // Unmeasured: fills the key file and the browser profile.
    await runHost();
    await runChromium(`${server.url}index.html`);
  }
  for (let i = 0; i < RUNS; i++) {
    // Interleaved, so drift on a shared machine hits both alike.
    results.host.push(await runHost());
    results.chromium.push(await runChromium(`${server.url}index.html`));
    process.stderr.write(`run ${i + 1}/${RUNS} done\n`);
  }
} finally {
  await server.close();
  await relay.stop();
  for (const dir of [warmDataHome, warmProfile])
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

const fmt = (ms) => (Number.isFinite(ms) ? `${ms.toFixed(0)} ms` : 'n/a');
// "median (min-max)": on a shared machine the spread says as much as the median.
const spread = (xs) => {
  const known = xs.filter(Number.isFinite);
  if (!known.length) return 'n/a';
  return `${fmt(median(known))} (${Math.min(...known).toFixed(0)}-${Math.max(...known).toFixed(0)})`;
};
const row = (name, runs) => {
  const paint = median(runs.map((r) => r.paint));
  const ready = median(runs.map((r) => r.ready));
  const pss = median(runs.map((r) => r.pss));
  const cells = [spread(runs.map((r) => r.paint)).padStart(20), spread(runs.map((r) => r.ready)).padStart(20)];
  return {
    name,
    paint,
    ready,
    pss,
    line: `${name.padEnd(18)} ${cells.join(' ')} ${(pss / 1024).toFixed(1).padStart(10)} MiB`,
  };
};
const host = row('kelvarin-desktop', results.host);
const chrome = row('chromium --app', results.chromium);
console.log(`median (min-max) of ${RUNS} runs, memory ${SETTLE_MS} ms after the page settled`);
console.log(
  WARM
    ? 'warm: the host restores its key pair from the key file (the browser has no key file and generates one)'
    : 'every run starts without a key file, so "ready" includes generating the RSA key pair',
);
console.log(
  `${'app'.padEnd(18)} ${'exec->paint'.padStart(20)} ${'exec->ready'.padStart(20)} ${'whole-app PSS'.padStart(14)}`,
);
console.log(host.line);
console.log(chrome.line);
if (!Number.isFinite(host.ready) && !Number.isFinite(chrome.ready)) {
  console.log(`note: the status line never read "${READY_TEXT}" within ${READY_TIMEOUT_MS} ms (client not there yet)`);
}
