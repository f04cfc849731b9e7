// Puts the client's key modules into the running host's page, so tests can
// call keyStorage and the crypto operations against the real bridge. The
// modules are bundled from the source tree; evaluated inside the page they see
// the host bridge exactly as the shipped bundle does.
import { build } from 'esbuild';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readFileSync } from 'node:fs';

const sourceDir = process.env.KELVARIN_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..');

const ENTRY = `
import { keyStorage } from './keys/key-storage.js';
import { generateKeyPair } from './keys/key-pair.js';
import * as crypto from './keys/crypto.js';
import { state, isRunningInDesktopHost } from './session/state.js';
window.keysUnderTest = { keyStorage, generateKeyPair, state, isRunningInDesktopHost, ...crypto };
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
