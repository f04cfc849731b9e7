// External links and the URL opener in the real host. GIO's default handler
// for http(s) and mailto is pointed at a recording script through the host's
// own XDG directories, so nothing real is opened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../support/host.mjs';

let host;
let root;
let opened;
let openedEnv;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const openedUrls = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

// The environment the host gave its web process (a child exec'd after the
// host's own start-up settings; /proc shows the host's own as it was at exec).
function webProcessEnvironment(hostPid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent !== hostPid || !readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('WebKitWebProcess')) continue;
      return readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('no web process under the host');
}

async function waitForOpened(count) {
  const until = Date.now() + 5000;
  while (openedUrls().length < count && Date.now() < until) await sleep(20);
  return openedUrls();
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'kelvarin-links-'));
  opened = join(root, 'opened.txt');
  // What the opened program sees of the host's own rendering defaults.
  openedEnv = join(root, 'opened-env.txt');
  const dataHome = join(root, 'data');
  const configHome = join(root, 'config');
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  mkdirSync(configHome, { recursive: true });
  const recorder = join(root, 'record-url.sh');
  writeFileSync(
    recorder,
    `#!/bin/sh\nprintf '%s %s %s %s\\n' "\${GDK_GL-unset}" "\${WEBKIT_DISABLE_COMPOSITING_MODE-unset}" ` +
      `"\${WEBKIT_DISABLE_DMABUF_RENDERER-unset}" "\${WEBKIT_WEB_RENDER_DEVICE_FILE-unset}" >> '${openedEnv}'\n` +
      `printf '%s\\n' "$1" >> '${opened}'\n`,
  );
  chmodSync(recorder, 0o755);
  writeFileSync(
    join(dataHome, 'applications', 'kelvarin-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  );
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\n' +
      ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}=kelvarin-test-opener.desktop\n`).join(''),
  );
  host = await startHost({ dataHome, configHome });
});

after(async () => {
  await host?.stop();
  rmSync(root, { recursive: true, force: true });
});

test('openUrl hands granted addresses to the system default handler', async () => {
  await host.evaluate(() => window.__KELVARIN_HOST__.opener.openUrl('https://example.org/from-page'));
  assert.deepEqual(await waitForOpened(1), ['https://example.org/from-page']);
  // The host's web process paints in software by the host's environment;
  // the user's browser must not inherit that (nor run without compositing).
  const webProcessEnv = webProcessEnvironment(host.pid);
  for (const entry of ['GDK_GL=disable', 'WEBKIT_DISABLE_COMPOSITING_MODE=1', 'WEBKIT_DISABLE_DMABUF_RENDERER=1']) {
    assert.ok(webProcessEnv.includes(entry), entry);
  }
  assert.ok(webProcessEnv.some((e) => e.startsWith('WEBKIT_WEB_RENDER_DEVICE_FILE=')));
  assert.deepEqual(readFileSync(openedEnv, 'utf8').split('\n').filter(Boolean), ['unset unset unset unset']);
});

test('clicks on external links go to the default handler; others keep their effect', async () => {
  const before = openedUrls().length;
  const outcomes = await host.evaluate(async () => {
    // Dispatches a click and reports whether the host took it (prevented the
    // default); a listener added after the host's stops real navigation.
    const click = (href, init = {}, target = '') => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      const span = document.createElement('span');
      a.append(span);
      document.body.append(a);
      let taken = null;
      const observe = (e) => {
        taken = e.defaultPrevented;
        e.preventDefault();
      };
      window.addEventListener('click', observe);
      span.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init }));
      window.removeEventListener('click', observe);
      a.remove();
      return taken;
    };
    return {
      ctrl: click('https://example.org/ctrl', { ctrlKey: true }),
      shift: click('https://example.org/shift', { shiftKey: true }),
      blank: click('mailto:someone@example.org', {}, '_blank'),
      plain: click('https://example.org/plain'),
      altCtrl: click('https://example.org/alt', { ctrlKey: true, altKey: true }),
      metaCtrl: click('https://example.org/meta', { ctrlKey: true, metaKey: true }),
      middle: click('https://example.org/middle', { ctrlKey: true, button: 1 }),
      sameOrigin: click('/', { ctrlKey: true }),
      ftp: click('ftp://example.org/file', {}, '_blank'),
    };
  });
  assert.deepEqual(outcomes, {
    ctrl: true,
    shift: true,
    blank: true,
    plain: false,
    altCtrl: false,
    metaCtrl: false,
    middle: false,
    sameOrigin: false,
    ftp: false,
  });
  const urls = (await waitForOpened(before + 3)).slice(before).sort();
  assert.deepEqual(urls, ['https://example.org/ctrl', 'https://example.org/shift', 'mailto:someone@example.org']);
});

// Meaningful only where nothing handles tel: (as on the build machines).
function telHandler() {
  try {
    const out = execFileSync('gio', ['mime', 'x-scheme-handler/tel'], {
      encoding: 'utf8',
      env: { ...process.env, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') },
    });
    return /^No default applications/.test(out) ? null : out.trim();
  } catch {
    return null;
  }
}

test('a failure of the default handler is reported to the page', async (t) => {
  const handler = telHandler();
  if (handler) {
    t.skip(`this system handles tel: (${handler})`);
    return;
  }
  const message = await host.evaluate(() =>
    window.__KELVARIN_HOST__.opener.openUrl('tel:+4930123456').then(() => 'opened', (e) => e.message));
  assert.match(message, /^failed to open tel:\+4930123456: /);
});
