// The client's layering, read from its import statements: the key layer
// knows neither the session nor the interface, the session never reaches
// into the interface (it is handed one), and only the logger touches the
// console.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, dirname, relative, resolve } from 'node:path';

const src = join(import.meta.dirname, '..', '..', 'src');
const IMPORT =
  /(?:^|[\s;])(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|(?:^|[\s;])import\s*\(?\s*['"]([^'"]+)['"]/gm;

function modules(dir = src) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return modules(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// Each module's imports as paths relative to src/.
const graph = new Map(
  modules().map((file) => {
    const text = readFileSync(file, 'utf8');
    const targets = [...text.matchAll(IMPORT)].map((m) => m[1] ?? m[2]).filter((spec) => spec.startsWith('.'));
    return [relative(src, file), targets.map((spec) => relative(src, resolve(dirname(file), spec)))];
  }),
);

const layerOf = (path) => path.split('/')[0];

test('no arrow from keys or session to ui, and none from keys to session', () => {
  const forbidden = { keys: ['ui', 'session'], session: ['ui'] };
  const arrows = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      if (forbidden[layerOf(from)]?.includes(layerOf(to))) arrows.push(`${from} -> ${to}`);
    }
  }
  assert.deepEqual(arrows, []);
  assert.ok(graph.get('main.js').length > 0, 'the import reader sees the entry point');
});

test('no module holds the session state: the state module only makes it', () => {
  const text = readFileSync(join(src, 'session', 'session-state.js'), 'utf8');
  assert.doesNotMatch(text, /^export\s+(const|let|var)\s/m);
  assert.equal(graph.has('session/state.js'), false);
});

test('only the logger calls the console', () => {
  const callers = [...graph.keys()].filter(
    (file) => file !== 'log.js' && /\bconsole\s*\.\s*\w+\s*\(/.test(readFileSync(join(src, file), 'utf8')),
  );
  assert.deepEqual(callers, []);
});
