// The real host under Xvfb: the window, the page from the embedded content,
// the bridge only where it belongs, and the process exit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';
import { grabScreen } from '../support/screen.mjs';
import { startStaticServer } from '../support/static-server.mjs';

let host;
let foreign;

before(async () => {
  foreign = await startStaticServer();
  // Arguments are ignored: the host behaves as without them.
  host = await startHost({ args: ['--unknown-flag', 'kelvarin://elsewhere/', '-x'] });
});

after(async () => {
  await host?.stop();
  await foreign?.close();
});

test('the window is titled Kelvarin and measures 600 x 700', async () => {
  assert.equal(await host.title(), 'Kelvarin');
  const rect = await host.windowRect();
  assert.equal(rect.width, 600);
  assert.equal(rect.height, 700);
  const bridge = await host.evaluate(async () => {
    const w = window.__KELVARIN_HOST__.window;
    return { title: await w.title(), size: await w.innerSize(), resizable: await w.isResizable() };
  });
  assert.deepEqual(bridge, { title: 'Kelvarin', size: { width: 600, height: 700 }, resizable: true });
});

test('the window on screen shows the page, painted without a GL driver in the host', async () => {
  // Painted in software and handed over in shared memory: the host itself
  // never loads an EGL vendor library or a DRI driver.
  const maps = readFileSync(`/proc/${host.pid}/maps`, 'utf8').split('\n');
  const drivers = new Set(maps.filter((l) => /libEGL_|\/dri\//.test(l)).map((l) => l.slice(l.indexOf('/'))));
  assert.deepEqual([...drivers], []);
  await host.waitFor(() => performance.getEntriesByType('paint').length > 0);
  const { x, y, width, height } = await host.windowRect();
  // The frame on screen, not what the page says it painted: the logo and
  // badge green in the header, the dark page background below the form.
  const until = Date.now() + 5000;
  let green;
  let background;
  for (;;) {
    const screen = grabScreen(host.display);
    green = 0;
    for (let py = y; py < y + 56; py++) {
      for (let px = x; px < x + width; px++) {
        const [r, g, b] = screen.pixel(px, py);
        if (r < 60 && g > 200 && b > 100 && b < 180) green++;
      }
    }
    background = screen.pixel(x + 10, y + height - 10);
    if ((green > 300 && background.every((c) => c < 48)) || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(green > 300, `logo green pixels in the header: ${green}`);
  assert.ok(background.every((c) => c < 48), `page background at the bottom: rgb(${background})`);
});

test('the page and its scripts come from the embedded content', async () => {
  const dist = process.env.KELVARIN_CONTENT_DIR;
  const seen = await host.evaluate(async () => {
    const get = async (path) => {
      const res = await fetch(path);
      return { type: res.headers.get('content-type'), body: await res.text() };
    };
    return {
      href: location.href,
      secure: window.isSecureContext,
      crypto: typeof crypto.subtle,
      main: await get('/main.js'),
      encoded: await get('/%6Dain.js'),
      nested: await get('/room/abc/'),
      missingScript: await get('/nothing-here.js'),
      css: (await get('/stylesheet.css')).type,
    };
  });
  assert.equal(seen.href, 'kelvarin://app/');
  assert.equal(seen.secure, true);
  assert.equal(seen.crypto, 'object');
  assert.match(seen.main.type, /^text\/javascript/);
  assert.equal(seen.main.body, readFileSync(join(dist, 'main.js'), 'utf8'));
  assert.equal(seen.encoded.body, seen.main.body);
  const page = readFileSync(join(dist, 'index.html'), 'utf8');
  for (const fallback of [seen.nested, seen.missingScript]) {
    assert.match(fallback.type, /^text\/html/);
    assert.equal(fallback.body, page);
  }
  assert.match(seen.css, /^text\/css/);
});

test('operations outside the permission set are refused', async () => {
  const outcomes = await host.evaluate(async () => {
    const h = window.__KELVARIN_HOST__;
    const attempt = (p) => p.then(() => 'done', (e) => e.message);
    return {
      setTitle: await attempt(h.window.setTitle('Changed')),
      close: await attempt(h.window.close()),
      openPath: await attempt(h.opener.openPath('/etc/passwd')),
      ftp: await attempt(h.opener.openUrl('ftp://example.org/file')),
      unknown: await attempt(h.invoke('shell.execute', { program: 'sh' })),
      title: await h.window.title(),
    };
  });
  assert.deepEqual(outcomes, {
    setTitle: 'Command window.set_title not allowed by ACL',
    close: 'Command window.close not allowed by ACL',
    openPath: 'Command opener.open_path not allowed by ACL',
    ftp: 'Not allowed to open url ftp://example.org/file',
    unknown: 'Command shell.execute not allowed by ACL',
    title: 'Kelvarin',
  });
  assert.equal(await host.title(), 'Kelvarin');
});

test('a frame from another origin gets no bridge and cannot reach the native side', async () => {
  await host.evaluate(async (src) => {
    const frame = document.createElement('iframe');
    frame.src = src;
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    document.body.append(frame);
    await loaded;
  }, foreign.url);
  await host.switchToFrame(0);
  try {
    const inFrame = await host.evaluate(async () => {
      const calls = [];
      // What the page-side bridge would send, dispatched from the foreign frame.
      window.dispatchEvent(new CustomEvent('kelvarin-bridge:call', {
        detail: JSON.stringify({ id: 1, cmd: 'store.set', args: { name: 'kelvarin-keys.json', key: 'x', value: 1 } }),
      }));
      window.addEventListener('kelvarin-bridge:reply', (e) => calls.push(e.detail));
      let topReachable;
      try {
        window.top.dispatchEvent(new Event('x'));
        topReachable = true;
      } catch {
        topReachable = false;
      }
      await new Promise((r) => setTimeout(r, 300));
      return {
        origin: location.origin,
        bridge: typeof window.__KELVARIN_HOST__,
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvarinHost),
        replies: calls.length,
        topReachable,
      };
    });
    assert.equal(inFrame.origin, new URL(foreign.url).origin);
    assert.equal(inFrame.bridge, 'undefined');
    assert.equal(inFrame.handler, 'undefined');
    assert.equal(inFrame.replies, 0);
    assert.equal(inFrame.topReachable, false);
  } finally {
    await host.switchToFrame(null);
  }
  assert.equal(await host.evaluate(() => window.__KELVARIN_HOST__.store.get('kelvarin-keys.json').then((s) => s && s.get('x'))), null);
});

test('a foreign page in the window itself gets no bridge', async () => {
  await host.navigate(foreign.url);
  assert.equal(await host.execute(() => typeof window.__KELVARIN_HOST__), 'undefined');
  await host.navigate('kelvarin://app/');
  assert.equal(await host.execute(() => typeof window.__KELVARIN_HOST__), 'object');
});

test('closing the window ends the process with status 0', async () => {
  await host.closeWindow();
  assert.equal(await host.waitForExit(), 0);
});

test('without a display the host reports the failure and exits with 101', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(process.env.HOST_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const [code] = await once(child, 'exit');
  assert.equal(code, 101);
  assert.match(stderr, /^error while running application: .*cannot open display/);
});
