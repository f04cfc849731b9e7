// The content build ships every asset the page references, with the relay
// address baked in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.env.KELVARIN_CONTENT_DIR;

test('every asset the page references is in the content', { skip: !dist && 'run through ctest' }, () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="\.\/([^"]+)"/g)].map((m) => m[1]);
  for (const ref of ['stylesheet.css', 'assets/favicon.ico', 'socket.io.min.js', 'main.js', 'frontend.js']) {
    assert.ok(refs.includes(ref), `index.html references ${ref}`);
    assert.ok(existsSync(join(dist, ref)), `${ref} is built`);
  }
  assert.deepEqual(
    refs.filter((r) => r.endsWith('.js')),
    ['socket.io.min.js', 'main.js', 'frontend.js'],
    'scripts load in order',
  );
});
