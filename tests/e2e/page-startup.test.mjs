// Loading the client logic in Chromium: the cryptography check, the console
// rule by host name, the frame check and the policy-violation logger.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStaticServer } from '../support/static-server.mjs';
import { launchChromium } from '../support/chromium.mjs';
import { skipReason } from './harness.mjs';

describe('loading the client logic', { skip: skipReason }, () => {
  let content;
  let browser;
  let other; // the content under a host name that is not loopback

  before(async () => {
    content = await startStaticServer();
    other = `http://chat.kelvarin.test:${content.port}/`;
    browser = await launchChromium({
      args: [
        '--host-resolver-rules=MAP chat.kelvarin.test 127.0.0.1, MAP plain.kelvarin.test 127.0.0.1',
        // A secure context, as the desktop host's own scheme is.
        `--unsafely-treat-insecure-origin-as-secure=${other.slice(0, -1)}`,
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await content?.close();
  });

  async function open(url, { route } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const logged = [];
    const dialogs = [];
    page.on('console', (m) => logged.push({ type: m.type(), text: m.text(), message: m }));
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    if (route) await page.route(route.url, route.handler);
    await page.goto(url);
    return { page, logged, dialogs, close: () => context.close() };
  }

  test('without a cryptographic service: the alert, and nothing of the client starts', async () => {
    // Plain http under a non-loopback name is no secure context: no WebCrypto.
    const { page, dialogs, close } = await open(`http://plain.kelvarin.test:${content.port}/`);
    await page.waitForTimeout(500);
    assert.deepEqual(dialogs, [
      'This browser does not support required cryptographic features. Please use a modern browser.',
    ]);
    assert.equal((await page.locator('#statusText').innerText()).trim(), 'Initializing encryption keys...');
    assert.equal(await page.evaluate(() => typeof window.RozidaRuro), 'undefined');
    await close();
  });

  test('the console speaks on localhost and 127.0.0.1 only', async () => {
    for (const [url, speaks] of [
      [content.url, true],
      [`http://localhost:${content.port}/`, true],
      [other, false],
    ]) {
      const { page, logged, close } = await open(url);
      await page.waitForFunction(() => window.RozidaRuro?.debugCurrentState().keysReady === true, null, {
        timeout: 20000,
      });
      // Log, warn and error alike.
      await page.evaluate(() => {
        console.log('probe log');
        console.warn('probe warn');
        console.error('probe error');
      });
      const probes = logged.filter((l) => l.text.startsWith('probe '));
      assert.equal(probes.length, speaks ? 3 : 0, url);
      // What the browser itself reports (refused connections, say) is not the client's.
      const fromClient = logged.filter((l) => l.message.location().url.endsWith('/main.js')).map((l) => l.text);
      if (speaks) assert.ok(fromClient.includes('=== Starting key generation process ==='), url);
      else assert.deepEqual(fromClient, [], url);
      assert.equal(await page.evaluate(() => typeof window.debugKelvarin), 'undefined');
      assert.equal(await page.evaluate(() => window.RozidaRuro.debugCurrentState().isDesktopHost), false);
      await close();
    }
  });

  test('shown inside a frame, the interface takes over the whole window', async () => {
    const framing = `${content.url}framed.html`;
    const { page, close } = await open(framing, {
      route: {
        url: framing,
        handler: (route) => route.fulfill({ contentType: 'text/html', body: '<iframe src="/"></iframe>' }),
      },
    });
    await page.waitForURL(content.url, { timeout: 10000 });
    assert.equal(page.url(), content.url);
    await close();
  });

  test('content-security-policy violations are logged with their details', async () => {
    const { page, logged, close } = await open(content.url, {
      route: {
        url: content.url,
        handler: async (route) => {
          const response = await route.fetch();
          route.fulfill({
            response,
            headers: { ...response.headers(), 'content-security-policy': "script-src 'self'" },
          });
        },
      },
    });
    await page.waitForFunction(() => typeof window.RozidaRuro === 'object');
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.injected = true';
      document.body.append(s);
    });
    await new Promise((r) => setTimeout(r, 300));
    const line = logged.find((l) => l.text.startsWith('CSP Violation:'));
    assert.ok(line, JSON.stringify(logged.slice(-5).map((l) => l.text)));
    assert.equal(line.type, 'error');
    const record = await line.message.args()[1].jsonValue();
    assert.deepEqual(Object.keys(record).sort(), ['blockedURI', 'columnNumber', 'lineNumber', 'violatedDirective']);
    assert.match(record.violatedDirective, /^script-src/);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await close();
  });
});
