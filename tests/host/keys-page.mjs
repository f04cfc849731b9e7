// Puts the client's key modules into the running host's page, so tests can
// call keyStorage and the crypto operations against the real bridge. The
// modules are bundled from the source tree; evaluated inside the page they see
// the host bridge exactly as the shipped bundle does.
import { build } from 'esbuild';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readFileSync } from 'node:fs';

const sourceDir = process.env.KELVARIN_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// A key store of its own over the page's bridge: what it finds locked is
// the test's to look at, while the notice on screen stays the session's.
const ENTRY = `
import { createKeyStorage } from './keys/key-storage.js';
import { createKeyPairs } from './keys/key-pair.js';
import { createCrypto } from './keys/crypto.js';
const log = console;
const keyStorage = createKeyStorage({ host: window.__KELVARIN_HOST__, log });
window.keysUnderTest = { keyStorage, ...createKeyPairs({ keyStorage, log }), ...createCrypto({ log, keyStorage }) };
`;

let bundled;
export async function keyModulesScript() {
  if (!bundled) {
    const result = await build({
      stdin: { contents: ENTRY, resolveDir: join(sourceDir, 'src'), loader: 'js' },
      bundle: true,
      format: 'iife',
      target: ['es2020'],
      write: false,
      logLevel: 'warning',
    });
    bundled = result.outputFiles[0].text;
  }
  return bundled;
}

// Loads the modules into the page once; later calls are no-ops.
export async function injectKeyModules(host) {
  const script = await keyModulesScript();
  await host.execute(`if (!window.keysUnderTest) { ${script} } return true;`);
}

export function readKeyFile(host) {
  return JSON.parse(readFileSync(host.keyFile, 'utf8'));
}

export function tryReadKeyFile(host) {
  try {
    return readKeyFile(host);
  } catch {
    return null;
  }
}
