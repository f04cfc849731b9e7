// A first start in a fresh home, where no cache directory exists yet: the
// host makes the directory for its own fontconfig file instead of failing to
// write it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const skip = !process.env.HOST_BIN && 'HOST_BIN is not set; run through ctest with the host built';
const { startHost } = skip ? {} : await import('../support/host.mjs');

test('the fontconfig file is written into a cache directory made for it', { skip }, async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'kelvarin-fresh-home-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const cache = join(home, '.cache');
  // No runtime directory: the file goes to the (missing) cache directory.
  const host = await startHost({ env: { XDG_RUNTIME_DIR: '', XDG_CACHE_HOME: cache, HOME: home } });
  try {
    assert.doesNotMatch(host.stderr(), /cannot write/);
    assert.ok(existsSync(join(cache, 'kelvarin-fontconfig.conf')), host.stderr());
  } finally {
    await host.stop();  // before its home is removed
  }
});
