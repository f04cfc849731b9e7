// Starts the real desktop host under its own Xvfb and drives it through
// WebKitWebDriver (Debian webkit2gtk-driver) with a minimal WebDriver client.
//
//   import { startHost, startXvfb } from '../support/host.mjs';
//
//   const host = await startHost({
//     dataHome,          // XDG_DATA_HOME for the host; a fresh temp dir when omitted.
//                        // The key file is at host.keyFile
//                        // (<dataHome>/com.pellomarsin.kelvarin-desktop/kelvarin-keys.json).
//     secretService,     // 'none' (default): no D-Bus session bus is reachable, so no
//                        //   Secret Service; 'keyring': a private dbus-run-session with
//                        //   gnome-keyring-daemon unlocked by `keyringPassword`
//                        //   (keyrings live in <dataHome>/keyrings, so a later start with
//                        //   the same dataHome and password finds the same wrapping key).
//     keyringPassword,   // default 'kelvarin-test'
//     keyringLocked,     // with 'keyring': the login collection is locked again (through
//                        //   the Secret Service API) before the host starts, so using it
//                        //   brings up the keyring's unlock prompt (gcr-prompter) on the
//                        //   host's display
//     configHome,        // XDG_CONFIG_HOME (e.g. to give GIO a mimeapps.list); temp when omitted
//     args,              // extra command-line arguments for the host
//     env,               // extra environment for the host
//     bin,               // host binary; default HOST_BIN
//     readyTimeoutMs,    // how long to wait for the session and the page (default 30000)
//   });
//   host.dataHome, host.dataDir, host.keyFile, host.display, host.pid
//   host.startedAt                                // wall-clock ms when the host was exec'd
//   await host.execute(fnOrSource, ...args)      // WebDriver "Execute Script" in the page:
//                                                 // a function is sent as its body, so
//                                                 // `return` works; args are JSON values.
//   await host.executeAsync(fnOrSource, ...args) // "Execute Async Script": the last
//                                                 // argument is the callback.
//   await host.evaluate(async (a) => ..., a)     // runs an async function in the page and
//                                                 // resolves with its JSON result (or rejects
//                                                 // with its error message)
//   await host.waitFor(fn, { timeoutMs })        // polls evaluate(fn) until truthy
//   await host.title()                            // document title
//   await host.navigate(url)                      // loads url in the window
//   await host.switchToFrame(index | null)        // later execute/evaluate run in that
//                                                 // frame of the page (null: the top)
//   await host.windowRect()                       // { x, y, width, height }
//   await host.pressKey('ctrl+r')                 // a real key press on the host's display
//                                                 // (xdotool's XTEST chord names): it goes
//                                                 // through the window, as a user's does;
//                                                 // WebDriver's key actions reach the page only
//   await host.closeWindow()                      // closes the one window like the user does
//   await host.waitForExit(timeoutMs)             // the host's exit status
//   host.exitStatus()                             // the exit status, or null while running
//                                                 // (SIGTERM to host.pid closes the window
//                                                 // like the user does: status 0)
//   host.stderr()                                 // what the host and driver wrote so far
//   await host.stop()                             // ends everything started here (by pid);
//                                                 // keeps dataHome when it was passed in
//
//   const x = await startXvfb();  // { display: ':N', stop() } for tests that need
//                                  // a display without WebDriver.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const WRAPPER = join(here, 'host-wrapper.sh');
export const APP_IDENTIFIER = 'com.pellomarsin.kelvarin-desktop';
export const KEY_FILE_NAME = 'kelvarin-keys.json';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function terminate(pid, graceMs = 3000) {
  if (!pid || !alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const until = Date.now() + graceMs;
  while (alive(pid) && Date.now() < until) await sleep(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
}

// Every process below `pid` (the host's web and network processes sit under
// the host, and the host under the driver), read from /proc.
function descendants(pid) {
  if (!pid) return [];
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // Fields after the parenthesised name: state, parent pid, ... start time (20th).
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push({ pid: Number(entry), start: fields[19] });
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child.pid);
    }
  }
  return found;
}

// Still the same process: the start time guards against a reused pid.
function running({ pid, start }) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[19] === start && fields[0] !== 'Z';
  } catch {
    return false;
  }
}

// Waits until all of `processes` have exited; what is left after `graceMs` is killed.
async function awaitExit(processes, graceMs = 5000) {
  const until = Date.now() + graceMs;
  while (processes.some(running) && Date.now() < until) await sleep(50);
  for (const p of processes.filter(running)) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  const last = Date.now() + 2000;
  while (processes.some(running) && Date.now() < last) await sleep(20);
}

async function removeWhenQuiet(dir, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      rmSync(dir, { recursive: true, force: true });
      return;
    } catch (err) {
      if (err.code !== 'ENOTEMPTY' || Date.now() > until) throw err;
      await sleep(200);
    }
  }
}

async function freePort() {
  // A random port in a wide range: the kernel's own choice for port 0 tends to
  // hand the same few ports to tests starting side by side.
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const server = createServer();
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) {
      await new Promise((resolve) => server.close(resolve));
      return port;
    }
  }
}

// Whether the process `pid` holds the listening socket of 127.0.0.1:`port`,
// so the test never talks to another test's driver that took the port first.
function listensOn(pid, port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(`:${hexPort}`) && f[3] === '0A') inodes.add(f[9]);
    }
  }
  if (inodes.size === 0) return false;
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      let link = '';
      try {
        link = readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        continue;
      }
      const m = /^socket:\[(\d+)\]$/.exec(link);
      if (m && inodes.has(m[1])) return true;
    }
  } catch {
    return false;
  }
  return false;
}

// What a host that never answered was doing: its automation address, who
// listens there, and every thread's stack (gdb, when installed). Kept with the
// failure's output, since a start that hangs prints nothing of its own.
async function startDiagnosis(hostPid) {
  if (!hostPid || !alive(hostPid)) return `host: ${hostPid ? `pid ${hostPid} gone` : 'never started'}\n`;
  let text = '';
  let inspector = '';
  try {
    const environ = readFileSync(`/proc/${hostPid}/environ`, 'utf8').split('\0');
    inspector = (environ.find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER=')) ?? '').split('=')[1] ?? '';
  } catch {
    /* gone */
  }
  const port = Number(inspector.split(':')[1]);
  text += `host pid ${hostPid}, WEBKIT_INSPECTOR_SERVER=${inspector || '(unset)'}`;
  if (port) text += `, host listens there: ${listensOn(hostPid, port)}`;
  text += '\n';
  // Its web and network processes too: one stuck between fork and exec
  // still runs the host's own binary.
  const family = [{ pid: hostPid }, ...descendants(hostPid)];
  for (const { pid } of family) {
    let exe = '';
    let state = '';
    try {
      exe = readlinkSync(`/proc/${pid}/exe`);
      state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.split(' ')[0] ?? '';
    } catch {
      /* gone */
    }
    text += `pid ${pid} ${state} ${exe}\n`;
  }
  let hostExe = '';
  try {
    hostExe = readlinkSync(`/proc/${hostPid}/exe`);
  } catch {
    /* gone */
  }
  for (const { pid } of family) {
    let exe = '';
    try {
      exe = readlinkSync(`/proc/${pid}/exe`);
    } catch {
      continue;
    }
    if (exe === hostExe) text += `--- stacks of ${pid} ---\n${await stacksOf(pid)}`;
  }
  return text;
}

function stacksOf(pid) {
  return new Promise((resolve) => {
    const child = spawn('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 25'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.once('error', () => resolve('(no gdb)'));
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(out);
    });
  });
}

function runToEnd(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (d) => {
      errors += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`${command} ${args.join(' ')} failed (${code ?? signal}): ${errors}`));
    });
  });
}

export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => {
    log += d;
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${log}`)), 10000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}):\n${log}`));
    });
  });
  return {
    display,
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

// One WebDriver endpoint, JSON over loopback.
class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  async request(method, path, body, timeoutMs = 90000) {
    // Nothing waits forever: a stuck driver or page fails the test instead.
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = { value: text };
    }
    if (!res.ok) {
      const v = json.value ?? {};
      const err = new Error(`WebDriver ${method} ${path}: ${v.error ?? res.status}: ${v.message ?? text}`);
      err.webdriver = v;
      throw err;
    }
    return json.value;
  }

  async waitUntilReady(timeoutMs, owned = () => true) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        if (owned()) {
          const status = await this.request('GET', '/status', undefined, 5000);
          if (status && status.ready !== false) return;
        }
      } catch (err) {
        if (Date.now() > until) throw err;
      }
      if (Date.now() > until) throw new Error('WebKitWebDriver did not become ready');
      await sleep(50);
    }
  }

  async newSession(binary, args, timeoutMs) {
    const value = await this.request(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } },
      timeoutMs,
    );
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    if (!this.session) throw new Error('no WebDriver session');
    return `/session/${this.session}${path}`;
  }
}

function scriptSource(fnOrSource) {
  if (typeof fnOrSource === 'function') return `return (${fnOrSource.toString()}).apply(null, arguments);`;
  return String(fnOrSource);
}

// WebKitWebDriver's own start-up can lose a host under load (seen: a second
// automation session requested of a host that already had one, its page then
// never loading), so a start that fails is tried once more from scratch. The
// first attempt's output, with its stacks, is kept on stderr: a fault of the
// host's own still shows when the second attempt hides it.
export async function startHost(options = {}) {
  try {
    return await startHostOnce(options);
  } catch (first) {
    if (!first.startAttempt) throw first;
    process.stderr.write(`# startHost: first attempt failed, trying once more:\n${first.message}\n`);
    try {
      return await startHostOnce(options);
    } catch (second) {
      const detail = `\n--- first attempt ---\n${first.message}`;
      try {
        second.message += detail;
      } catch {
        throw new Error(`${second?.name ?? 'Error'}: ${second?.message ?? second}${detail}`, { cause: second });
      }
      throw second;
    }
  }
}

async function startHostOnce({
  dataHome,
  secretService = 'none',
  keyringPassword = 'kelvarin-test',
  keyringLocked = false,
  env = {},
  args = [],
  configHome,
  bin = process.env.HOST_BIN,
  readyTimeoutMs = 30000,
} = {}) {
  if (!bin) throw new Error('HOST_BIN is not set; run the tests through ctest');
  const ownDataHome = !dataHome;
  const home = dataHome ?? mkdtempSync(join(tmpdir(), 'kelvarin-host-data-'));
  const scratch = mkdtempSync(join(tmpdir(), 'kelvarin-host-run-'));
  const runtimeDir = join(scratch, 'runtime');
  mkdirSync(runtimeDir, { mode: 0o700 });
  const exitFile = join(scratch, 'exit-status');
  const pidFile = join(scratch, 'host-pid');
  const driverPidFile = join(scratch, 'driver-pid');

  const xvfb = await startXvfb();
  const hostEnv = {
    PATH: process.env.PATH,
    HOME: process.env.HOME ?? scratch,
    LANG: process.env.LANG ?? 'C.UTF-8',
    DISPLAY: xvfb.display,
    XDG_DATA_HOME: home,
    XDG_CONFIG_HOME: configHome ?? join(scratch, 'config'),
    XDG_CACHE_HOME: join(scratch, 'cache'),
    XDG_RUNTIME_DIR: runtimeDir,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    KELVARIN_HOST_BIN: bin,
    KELVARIN_EXIT_FILE: exitFile,
    KELVARIN_PID_FILE: pidFile,
    KELVARIN_DRIVER_PID_FILE: driverPidFile,
    // Sanitizer settings reach a sanitized host build.
    ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(ASAN|UBSAN|LSAN)_OPTIONS$/.test(k))),
    ...env,
  };

  let command;
  let launchArgs;
  if (secretService === 'keyring') {
    hostEnv.KELVARIN_KEYRING_PASSWORD = keyringPassword;
    command = 'dbus-run-session';
    launchArgs = [
      '--',
      'sh',
      '-c',
      'echo $$ > "$KELVARIN_DRIVER_PID_FILE"; ' +
        'printf %s "$KELVARIN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; ' +
        'unset KELVARIN_KEYRING_PASSWORD; ' +
        (keyringLocked
          ? // The daemon started above may not own its name yet; a call before
            // it does would start a second one.
            'gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 1; ' +
            'gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets ' +
            '--method org.freedesktop.Secret.Service.Lock "[\'/org/freedesktop/secrets/collection/login\']" >/dev/null || exit 1; '
          : '') +
        'exec WebKitWebDriver --host=127.0.0.1 --port="$KELVARIN_DRIVER_PORT"',
    ];
  } else if (secretService === 'none') {
    // A bus address that leads nowhere: libsecret fails at once, and nothing
    // falls back to the user's real session bus or autolaunches one.
    hostEnv.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(scratch, 'no-bus')}`;
    command = 'sh';
    launchArgs = [
      '-c',
      'echo $$ > "$KELVARIN_DRIVER_PID_FILE"; exec WebKitWebDriver --host=127.0.0.1 --port="$KELVARIN_DRIVER_PORT"',
    ];
  } else {
    throw new Error(`unknown secretService: ${secretService}`);
  }

  const readPid = (file) => {
    try {
      return Number(readFileSync(file, 'utf8').trim()) || null;
    } catch {
      return null;
    }
  };

  // Starts the driver on a free port; another test may take the same port
  // in the meantime, so try again until this driver is the one listening.
  let output = '';
  let driverProcess;
  let driverExited;
  let port;
  for (let attempt = 0; ; attempt++) {
    port = await freePort();
    rmSync(driverPidFile, { force: true });
    driverProcess = spawn(command, launchArgs, {
      env: { ...hostEnv, KELVARIN_DRIVER_PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    driverProcess.stdout.on('data', (d) => {
      output += d;
    });
    driverProcess.stderr.on('data', (d) => {
      output += d;
    });
    driverExited = once(driverProcess, 'exit');
    let exited = false;
    driverExited.then(() => {
      exited = true;
    });
    const until = Date.now() + readyTimeoutMs;
    while (!exited && Date.now() < until && !listensOn(readPid(driverPidFile), port)) await sleep(20);
    if (!exited && listensOn(readPid(driverPidFile), port)) break;
    await terminate(readPid(driverPidFile));
    if (driverProcess.exitCode === null && driverProcess.signalCode === null) driverProcess.kill('SIGKILL');
    if (attempt >= 4) {
      await xvfb.stop();
      throw new Error(`WebKitWebDriver did not start:\n${output}`);
    }
  }

  const driver = new WebDriver(port);
  let stopped = false;
  const host = {
    dataHome: home,
    dataDir: join(home, APP_IDENTIFIER),
    keyFile: join(home, APP_IDENTIFIER, KEY_FILE_NAME),
    display: xvfb.display,
    pid: null,
    stderr: () => output,

    execute: (fn, ...a) => driver.request('POST', driver.s('/execute/sync'), { script: scriptSource(fn), args: a }),
    executeAsync: (fn, ...a) =>
      driver.request('POST', driver.s('/execute/async'), { script: scriptSource(fn), args: a }),

    async evaluate(fn, ...a) {
      const result = await host.executeAsync(
        `const done = arguments[arguments.length - 1];
         const args = Array.prototype.slice.call(arguments, 0, -1);
         Promise.resolve().then(() => (${fn.toString()}).apply(null, args)).then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (error) => done({ ok: false, message: String(error && error.message !== undefined ? error.message : error) }));`,
        ...a,
      );
      if (!result.ok) throw new Error(result.message);
      return result.value;
    },

    async waitFor(fn, { timeoutMs = 10000, intervalMs = 50 } = {}) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const value = await host.evaluate(fn);
        if (value) return value;
        if (Date.now() > until) throw new Error(`condition not met within ${timeoutMs} ms: ${fn}`);
        await sleep(intervalMs);
      }
    },

    title: () => driver.request('GET', driver.s('/title')),
    navigate: (url) => driver.request('POST', driver.s('/url'), { url }),
    switchToFrame: (id) => driver.request('POST', driver.s('/frame'), { id }),
    windowRect: () => driver.request('GET', driver.s('/window/rect')),
    async pressKey(chord) {
      await runToEnd('xdotool', ['key', '--clearmodifiers', chord], { ...process.env, DISPLAY: xvfb.display });
    },
    async closeWindow() {
      try {
        await driver.request('DELETE', driver.s('/window'));
      } catch (err) {
        // Closing the last window ends the host; the driver may report the
        // lost connection instead of an empty window list.
        if (!host.exitStatus() && alive(host.pid)) throw err;
      }
    },

    exitStatus() {
      if (!existsSync(exitFile)) return null;
      return Number(readFileSync(exitFile, 'utf8').trim());
    },

    async waitForExit(timeoutMs = 15000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const status = host.exitStatus();
        if (status !== null) return status;
        if (Date.now() > until) throw new Error(`host did not exit within ${timeoutMs} ms\n${output}`);
        await sleep(25);
      }
    },

    async stop() {
      if (stopped) return;
      stopped = true;
      if (driver.session && host.exitStatus() === null) {
        try {
          await driver.request('DELETE', driver.s(''));
        } catch {
          /* host may be gone */
        }
      }
      // Taken before anything is stopped: once the host is gone its web
      // processes are orphans, no longer found under it, and they go on
      // writing their shader cache into the scratch directory for a while.
      const family = [...descendants(readPid(driverPidFile)), ...descendants(host.pid)];
      await terminate(host.pid);
      await terminate(readPid(driverPidFile));
      await Promise.race([driverExited, sleep(3000)]);
      if (driverProcess.exitCode === null && driverProcess.signalCode === null) driverProcess.kill('SIGKILL');
      await awaitExit(family);
      await xvfb.stop();
      await removeWhenQuiet(scratch);
      if (ownDataHome) await removeWhenQuiet(home);
    },
  };

  try {
    await driver.waitUntilReady(readyTimeoutMs);
    await driver.newSession(
      WRAPPER,
      ['--automation', ...args],
      // A healthy start takes seconds even on a loaded machine; a hung one
      // is tried again (startHost) sooner than a full 90 s.
      Math.max(60000, readyTimeoutMs),
    );
    host.pid = readPid(pidFile);
    host.startedAt = readPid(`${pidFile}.started`);
    // The page is ours once the bridge and the document are there.
    const until = Date.now() + readyTimeoutMs;
    for (;;) {
      const ready = await host.execute(() => document.readyState === 'complete' && location.href).catch(() => false);
      if (ready) break;
      if (Date.now() > until) throw new Error('the page did not finish loading');
      // Short: start-up benchmarks take their first look at the page here.
      await sleep(10);
    }
  } catch (err) {
    output += await startDiagnosis(readPid(pidFile));
    await host.stop();
    // Some errors (a DOMException, a frozen error) keep their message
    // read-only; the start-up failure must still come out with the output.
    const detail = `\n--- host/driver output ---\n${output}`;
    let failure = err;
    try {
      err.message += detail;
    } catch {
      failure = new Error(`${err?.name ?? 'Error'}: ${err?.message ?? err}${detail}`, { cause: err });
    }
    try {
      failure.startAttempt = true;
    } catch {
      failure = new Error(failure.message, { cause: err });
      failure.startAttempt = true;
    }
    throw failure;
  }
  return host;
}
