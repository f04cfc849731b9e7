// The application icon: the committed raster files are what the vector source
// draws, in the formats the page and the host read.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderIcon, rasterise, readIconSource, encodeIco } from '../../tools/make-icon.mjs';

const root = join(import.meta.dirname, '..', '..');
const ico = readFileSync(join(root, 'src', 'assets', 'favicon.ico'));
const rgba = readFileSync(join(root, 'host', 'icons', 'icon-96.rgba'));
const GREEN = [0x00, 0xec, 0x7d];

describe('committed icon files', () => {
  test('are exactly what the generator draws from the source', () => {
    const fresh = renderIcon();
    assert.ok(fresh.ico.equals(ico), 'favicon.ico is stale: run node tools/make-icon.mjs');
    assert.ok(fresh.rgba.equals(rgba), 'icon-96.rgba is stale: run node tools/make-icon.mjs');
  });

  test('the window icon is 96x96 RGBA: a green anti-aliased outline on transparency', () => {
    assert.equal(rgba.length, 96 * 96 * 4);
    let painted = 0;
    let partial = 0;
    let opaque = 0;
    for (let i = 0; i < rgba.length; i += 4) {
      const a = rgba[i + 3];
      if (a === 0) {
        assert.deepEqual([...rgba.subarray(i, i + 3)], [0, 0, 0], 'transparent pixels carry no colour');
        continue;
      }
      painted++;
      if (a === 255) opaque++;
      else partial++;
      assert.deepEqual([...rgba.subarray(i, i + 3)], GREEN, `pixel ${i / 4}`);
    }
    for (const [x, y] of [
      [0, 0],
      [95, 0],
      [0, 95],
      [95, 95],
      [48, 2],
    ]) {
      assert.equal(rgba[(y * 96 + x) * 4 + 3], 0, `(${x},${y}) is transparent`);
    }
    assert.ok(opaque > 300, `a solid stroke core (${opaque} opaque pixels)`);
    assert.ok(partial > 200, `soft edges (${partial} partly covered pixels)`);
    assert.ok(painted < 96 * 96 * 0.4, 'an outline, not a filled shape');
  });

  test('the ICO holds one 96x96 32-bit bitmap with the same pixels and a matching mask', () => {
    assert.equal(ico.length, 38078);
    assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 1]);
    assert.deepEqual([ico[6], ico[7], ico[8], ico.readUInt16LE(10), ico.readUInt16LE(12)], [96, 96, 0, 1, 32]);
    const size = ico.readUInt32LE(14);
    const offset = ico.readUInt32LE(18);
    assert.equal(offset + size, ico.length);
    const bmp = ico.subarray(offset);
    assert.deepEqual(
      [
        bmp.readUInt32LE(0),
        bmp.readInt32LE(4),
        bmp.readInt32LE(8),
        bmp.readUInt16LE(12),
        bmp.readUInt16LE(14),
        bmp.readUInt32LE(16),
      ],
      [40, 96, 192, 1, 32, 0],
    );
    const pixels = bmp.subarray(40);
    const mask = pixels.subarray(96 * 96 * 4);
    assert.equal(mask.length, 96 * 12);
    for (let y = 0; y < 96; y++) {
      const row = 95 - y; // bitmap rows run bottom-up
      for (let x = 0; x < 96; x++) {
        const b = (row * 96 + x) * 4;
        const t = (y * 96 + x) * 4;
        assert.deepEqual(
          [pixels[b + 2], pixels[b + 1], pixels[b], pixels[b + 3]],
          [rgba[t], rgba[t + 1], rgba[t + 2], rgba[t + 3]],
          `pixel (${x},${y})`,
        );
        const masked = (mask[row * 12 + (x >> 3)] & (0x80 >> (x & 7))) !== 0;
        assert.equal(masked, rgba[t + 3] === 0, `mask bit at (${x},${y})`);
      }
    }
  });
});

describe('rasteriser', () => {
  const draw = (svg, size) => rasterise(readIconSource(svg, size), size);
  const alphaAt = (img, size, x, y) => img[(y * size + x) * 4 + 3];

  test('a 2-unit stroke covers exactly the two pixel rows it spans, with round caps', () => {
    const img = draw('<svg viewBox="0 0 10 10" stroke="#00ec7d" stroke-width="2"><path d="M 2 5 L 8 5"/></svg>', 10);
    assert.equal(alphaAt(img, 10, 5, 4), 255);
    assert.equal(alphaAt(img, 10, 5, 5), 255);
    assert.equal(alphaAt(img, 10, 5, 3), 0);
    assert.equal(alphaAt(img, 10, 5, 6), 0);
    const cap = alphaAt(img, 10, 1, 4); // the quarter disc beyond the end point
    assert.ok(cap > 100 && cap < 255, `cap pixel partly covered (${cap})`);
    assert.equal(alphaAt(img, 10, 0, 4), 0);
  });

  test('anti-aliasing preserves area: a filled disc of radius 3 paints about 9π pixels', () => {
    const img = draw('<svg viewBox="0 0 12 12"><circle cx="6" cy="6" r="3" fill="#00ec7d" stroke="none"/></svg>', 12);
    let area = 0;
    for (let i = 3; i < img.length; i += 4) area += img[i] / 255;
    assert.ok(Math.abs(area - 9 * Math.PI) < 0.4, `area ${area.toFixed(2)}`);
  });

  test('relative commands and the view box scale like absolute ones', () => {
    const a = draw(
      '<svg viewBox="0 0 48 48" stroke="#00ec7d" stroke-width="3"><path d="M 4 4 L 20 30 C 30 40 40 10 44 44 Z"/></svg>',
      96,
    );
    const b = draw(
      '<svg viewBox="0 0 96 96" stroke="#00ec7d" stroke-width="6"><path d="m 8 8 l 32 52 c 20 20 40 -40 48 28 z"/></svg>',
      96,
    );
    assert.deepEqual(a, b);
  });

  test('refuses what it cannot draw faithfully', () => {
    assert.throws(
      () => readIconSource('<svg viewBox="0 0 9 9" fill="#00ec7d"><path d="M 1 1 L 5 5"/></svg>'),
      /filled paths/,
    );
    assert.throws(
      () => readIconSource('<svg viewBox="0 0 9 9" stroke="#00ec7d"><path d="M 1 1 A 2 2 0 0 1 5 5"/></svg>'),
      /unsupported path command: A/,
    );
    assert.throws(() => readIconSource('<svg viewBox="0 0 9 9" stroke="red"><path d="M 1 1 L 5 5"/></svg>'), /colour/);
    assert.throws(() => readIconSource('<svg viewBox="0 0 9 9"></svg>'), /nothing/);
  });

  test('the ICO mask rows are padded to whole 32-bit words', () => {
    const out = encodeIco(new Uint8Array(16 * 16 * 4), 16);
    const mask = out.subarray(22 + 40 + 16 * 16 * 4);
    assert.equal(mask.length, 16 * 4);
    for (let row = 0; row < 16; row++) {
      assert.deepEqual([...mask.subarray(row * 4, row * 4 + 4)], [0xff, 0xff, 0, 0], `row ${row}`);
    }
  });
});
