// Opens the built page in Chromium with the client logic replaced by the
// interface test bundle (ui-page-entry.js), so these tests depend only on the
// page, its styles and the interface modules.
import { build } from 'esbuild';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { launchChromium } from '../support/chromium.mjs';
import { startStaticServer } from '../support/static-server.mjs';

export const contentDir = process.env.KELVARIN_CONTENT_DIR;
export const artifactsDir = join(import.meta.dirname, '..', '..', 'test-artifacts');

async function bundleEntry() {
  const result = await build({
    entryPoints: [join(import.meta.dirname, 'ui-page-entry.js')],
    bundle: true,
    format: 'iife',
    target: ['es2020'],
    write: false,
    logLevel: 'warning',
  });
  return result.outputFiles[0].text;
}

export async function startHarness() {
  const [server, browser, bundle] = await Promise.all([startStaticServer(contentDir), launchChromium(), bundleEntry()]);
  mkdirSync(artifactsDir, { recursive: true });

  // Opens the page at a window size. `html` rewrites the served page first;
  // `scripts` ({ main, frontend }) replaces the two page scripts entirely.
  async function open({ width = 600, height = 700, html, permissions, scripts } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
    if (permissions) await context.grantPermissions(permissions, { origin: server.url });
    const page = await context.newPage();
    const errors = [];
    const consoleErrors = [];
    page.on('pageerror', (err) => errors.push(err));
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text());
    });
    const main = scripts?.main ?? bundle;
    const frontend = scripts?.frontend ?? '';
    await page.route('**/main.js', (route) => route.fulfill({ contentType: 'text/javascript', body: main }));
    await page.route('**/frontend.js', (route) => route.fulfill({ contentType: 'text/javascript', body: frontend }));
    if (html) {
      await page.route(server.url, async (route) => {
        const response = await route.fetch();
        route.fulfill({ response, body: html(await response.text()) });
      });
    }
    await page.goto(server.url);
    if (!scripts) await page.waitForFunction(() => window.__ui && (window.__ui.wired || window.__ui.wiringError));
    return { page, context, errors, consoleErrors, close: () => context.close() };
  }

  return {
    url: server.url,
    open,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Enables the message input the way the session does: key held and connected.
export async function enableInput(page) {
  await page.evaluate(() => {
    window.__ui.state.sessionKey = {};
    window.__ui.state.isConnected = true;
    window.__ui.status.updateInputState();
  });
}

export const calls = (page) => page.evaluate(() => window.__ui.calls.map((c) => c.name));
