#!/usr/bin/env node
// Draws the application icon from its vector source (src/assets/icon.svg) and
// writes the two raster forms the program ships:
//   src/assets/favicon.ico      one 96x96 32-bit BMP entry with alpha (the page's icon)
//   host/icons/icon-96.rgba     the same pixels as raw RGBA, top row first (the window icon)
//
// The source is a small SVG subset: <path d> (M L H V C Q Z, absolute or
// relative) stroked with round caps and joins, and <circle> stroked or filled.
// Every shape is one colour; coverage is anti-aliased by 3x3 supersampling of
// the distance to each shape's edge.
//
// Usage: node tools/make-icon.mjs [--check] [--preview FILE.png]
//   --check    compare with the committed files instead of writing them
//   --preview  also write an enlarged PNG over a dark background, for looking at
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const ICON_SIZE = 96;
const SOURCE = join(root, 'src', 'assets', 'icon.svg');
const ICO_OUT = join(root, 'src', 'assets', 'favicon.ico');
const RGBA_OUT = join(root, 'host', 'icons', 'icon-96.rgba');

// ---- SVG subset reader ---------------------------------------------------

function attributes(text) {
  const attrs = {};
  for (const m of text.matchAll(/([a-zA-Z][\w:-]*)\s*=\s*"([^"]*)"/g)) attrs[m[1]] = m[2];
  return attrs;
}

function parseColor(value) {
  const m = /^#([0-9a-f]{6})$/i.exec(value ?? '');
  if (!m) throw new Error(`unsupported colour: ${value}`);
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// Flattens path data into polylines (arrays of [x, y]).
function flattenPath(d) {
  const tokens = d.match(/[A-Za-z]|-?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?/g) ?? [];
  const polylines = [];
  let line = null;
  let x = 0;
  let y = 0;
  let startX = 0;
  let startY = 0;
  let command = null;
  let i = 0;
  const num = () => {
    const t = tokens[i++];
    if (t === undefined || /[a-z]/i.test(t)) throw new Error(`path data ends early: ${d}`);
    return Number(t);
  };
  const curve = (points) => {
    const steps = 24;
    for (let s = 1; s <= steps; s++) {
      const t = s / steps;
      const u = 1 - t;
      let px;
      let py;
      if (points.length === 3) {
        px = u * u * points[0][0] + 2 * u * t * points[1][0] + t * t * points[2][0];
        py = u * u * points[0][1] + 2 * u * t * points[1][1] + t * t * points[2][1];
      } else {
        px =
          u * u * u * points[0][0] +
          3 * u * u * t * points[1][0] +
          3 * u * t * t * points[2][0] +
          t * t * t * points[3][0];
        py =
          u * u * u * points[0][1] +
          3 * u * u * t * points[1][1] +
          3 * u * t * t * points[2][1] +
          t * t * t * points[3][1];
      }
      line.push([px, py]);
    }
  };
  while (i < tokens.length) {
    if (/[a-z]/i.test(tokens[i])) command = tokens[i++];
    else if (command === null) throw new Error(`path data must start with a command: ${d}`);
    const rel = command === command.toLowerCase();
    const ox = rel ? x : 0;
    const oy = rel ? y : 0;
    switch (command.toUpperCase()) {
      case 'M':
        x = ox + num();
        y = oy + num();
        startX = x;
        startY = y;
        line = [[x, y]];
        polylines.push(line);
        command = rel ? 'l' : 'L'; // further pairs are line-tos
        break;
      case 'L':
        x = ox + num();
        y = oy + num();
        line.push([x, y]);
        break;
      case 'H':
        x = ox + num();
        line.push([x, y]);
        break;
      case 'V':
        y = oy + num();
        line.push([x, y]);
        break;
      case 'C': {
        const p1 = [ox + num(), oy + num()];
        const p2 = [ox + num(), oy + num()];
        const p3 = [ox + num(), oy + num()];
        curve([[x, y], p1, p2, p3]);
        [x, y] = p3;
        break;
      }
      case 'Q': {
        const p1 = [ox + num(), oy + num()];
        const p2 = [ox + num(), oy + num()];
        curve([[x, y], p1, p2]);
        [x, y] = p2;
        break;
      }
      case 'Z':
        line.push([startX, startY]);
        x = startX;
        y = startY;
        command = null;
        break;
      default:
        throw new Error(`unsupported path command: ${command}`);
    }
  }
  return polylines;
}

// Reads the source into shapes in pixel units of a size x size raster.
export function readIconSource(svgText, size = ICON_SIZE) {
  const rootTag = /<svg\b([^>]*)>/.exec(svgText);
  if (!rootTag) throw new Error('no <svg> element');
  const rootAttrs = attributes(rootTag[1]);
  const [vx, vy, vw, vh] = (rootAttrs.viewBox ?? `0 0 ${size} ${size}`).split(/[\s,]+/).map(Number);
  const scale = size / Math.max(vw, vh);
  const map = ([px, py]) => [(px - vx) * scale, (py - vy) * scale];
  const shapes = [];
  const body = svgText.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of body.matchAll(/<(path|circle)\b([^>]*?)\/?>/g)) {
    const a = { ...rootAttrs, ...attributes(m[2]) };
    const stroke = a.stroke && a.stroke !== 'none' ? parseColor(a.stroke) : null;
    const fill = a.fill && a.fill !== 'none' ? parseColor(a.fill) : null;
    const halfWidth = (Number(a['stroke-width'] ?? 1) * scale) / 2;
    if (m[1] === 'path') {
      if (fill) throw new Error('filled paths are not supported; stroke them');
      if (!stroke) continue;
      const segments = [];
      for (const polyline of flattenPath(a.d ?? '')) {
        const pts = polyline.map(map);
        if (pts.length === 1) segments.push([...pts[0], ...pts[0]]);
        for (let k = 1; k < pts.length; k++) segments.push([...pts[k - 1], ...pts[k]]);
      }
      shapes.push({ kind: 'stroke', color: stroke, halfWidth, segments });
    } else {
      const [cx, cy] = map([Number(a.cx), Number(a.cy)]);
      const r = Number(a.r) * scale;
      if (fill) shapes.push({ kind: 'disc', color: fill, cx, cy, r });
      if (stroke) shapes.push({ kind: 'ring', color: stroke, cx, cy, r, halfWidth });
    }
  }
  if (shapes.length === 0) throw new Error('the icon source draws nothing');
  const colors = new Set(shapes.map((s) => s.color.join()));
  if (colors.size !== 1) throw new Error('the icon is drawn in one colour');
  return { shapes, color: shapes[0].color };
}

// ---- Rasteriser ----------------------------------------------------------

// Only + - * / and sqrt (all exactly rounded), so every Node version draws
// the same bytes.
const distance = (dx, dy) => Math.sqrt(dx * dx + dy * dy);

function distanceToSegment(px, py, [x1, y1, x2, y2]) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  let t = len2 === 0 ? 0 : ((px - x1) * dx + (py - y1) * dy) / len2;
  t = Math.max(0, Math.min(1, t));
  return distance(px - (x1 + t * dx), py - (y1 + t * dy));
}

// Signed distance (negative inside) of a point to a shape's painted area.
function signedDistance(shape, px, py) {
  switch (shape.kind) {
    case 'stroke': {
      let best = Infinity;
      for (const seg of shape.segments) best = Math.min(best, distanceToSegment(px, py, seg));
      return best - shape.halfWidth;
    }
    case 'disc':
      return distance(px - shape.cx, py - shape.cy) - shape.r;
    case 'ring':
      return Math.abs(distance(px - shape.cx, py - shape.cy) - shape.r) - shape.halfWidth;
    default:
      throw new Error(`unknown shape ${shape.kind}`);
  }
}

// Straight (not premultiplied) RGBA, top row first; transparent pixels are 0,0,0,0.
export function rasterise({ shapes, color }, size = ICON_SIZE) {
  const SUB = 3;
  const rgba = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let coverage = 0;
      for (let sy = 0; sy < SUB; sy++) {
        for (let sx = 0; sx < SUB; sx++) {
          const px = x + (sx + 0.5) / SUB;
          const py = y + (sy + 0.5) / SUB;
          let d = Infinity;
          for (const shape of shapes) d = Math.min(d, signedDistance(shape, px, py));
          // Each sample covers a 1/SUB-pixel square: a linear ramp across it.
          coverage += Math.max(0, Math.min(1, 0.5 - d * SUB));
        }
      }
      const alpha = Math.round((coverage / (SUB * SUB)) * 255);
      if (alpha === 0) continue;
      const o = (y * size + x) * 4;
      rgba.set([color[0], color[1], color[2], alpha], o);
    }
  }
  return rgba;
}

// ---- Encoders ------------------------------------------------------------

// ICO with one 32-bit BI_RGB bitmap: BGRA rows bottom-up, then the 1-bit AND
// mask (set where the pixel is fully transparent, for old readers).
export function encodeIco(rgba, size = ICON_SIZE) {
  const xorBytes = size * size * 4;
  const maskStride = Math.ceil(size / 32) * 4;
  const maskBytes = maskStride * size;
  const imageBytes = 40 + xorBytes + maskBytes;
  const out = Buffer.alloc(6 + 16 + imageBytes);
  out.writeUInt16LE(0, 0); // reserved
  out.writeUInt16LE(1, 2); // type: icon
  out.writeUInt16LE(1, 4); // one image
  out.writeUInt8(size >= 256 ? 0 : size, 6);
  out.writeUInt8(size >= 256 ? 0 : size, 7);
  out.writeUInt8(0, 8); // no palette
  out.writeUInt8(0, 9);
  out.writeUInt16LE(1, 10); // planes
  out.writeUInt16LE(32, 12); // bits per pixel
  out.writeUInt32LE(imageBytes, 14);
  out.writeUInt32LE(22, 18); // offset of the bitmap
  let o = 22;
  out.writeUInt32LE(40, o); // BITMAPINFOHEADER
  out.writeInt32LE(size, o + 4);
  out.writeInt32LE(size * 2, o + 8); // colour rows + mask rows
  out.writeUInt16LE(1, o + 12);
  out.writeUInt16LE(32, o + 14);
  out.writeUInt32LE(0, o + 16); // BI_RGB
  out.writeUInt32LE(xorBytes + maskBytes, o + 20);
  o += 40;
  for (let y = size - 1; y >= 0; y--) {
    for (let x = 0; x < size; x++) {
      const i = (y * size + x) * 4;
      out[o++] = rgba[i + 2];
      out[o++] = rgba[i + 1];
      out[o++] = rgba[i];
      out[o++] = rgba[i + 3];
    }
  }
  for (let y = size - 1; y >= 0; y--) {
    for (let x = 0; x < size; x++) {
      if (rgba[(y * size + x) * 4 + 3] === 0) out[o + (x >> 3)] |= 0x80 >> (x & 7);
    }
    o += maskStride;
  }
  return out;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An opaque PNG of the icon composited over a dark background, enlarged.
export function encodePreviewPng(rgba, size = ICON_SIZE, zoom = 4, background = [20, 20, 20]) {
  const w = size * zoom;
  const raw = Buffer.alloc((w * 3 + 1) * w);
  for (let y = 0; y < w; y++) {
    raw[y * (w * 3 + 1)] = 0; // filter: none
    for (let x = 0; x < w; x++) {
      const i = (Math.floor(y / zoom) * size + Math.floor(x / zoom)) * 4;
      const a = rgba[i + 3] / 255;
      const o = y * (w * 3 + 1) + 1 + x * 3;
      for (let c = 0; c < 3; c++) raw[o + c] = Math.round(rgba[i + c] * a + background[c] * (1 - a));
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(w, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(raw)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

export function renderIcon(svgText = readFileSync(SOURCE, 'utf8')) {
  const rgba = rasterise(readIconSource(svgText));
  return { rgba: Buffer.from(rgba), ico: encodeIco(rgba) };
}

function main(argv) {
  let check = false;
  let preview = null;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--check') check = true;
    else if (argv[i] === '--preview') preview = resolve(argv[++i]);
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  const { rgba, ico } = renderIcon();
  if (preview) {
    mkdirSync(dirname(preview), { recursive: true });
    writeFileSync(preview, encodePreviewPng(rgba));
  }
  const outputs = [
    [ICO_OUT, ico],
    [RGBA_OUT, rgba],
  ];
  if (check) {
    const stale = outputs.filter(([file, bytes]) => {
      try {
        return !readFileSync(file).equals(bytes);
      } catch {
        return true;
      }
    });
    for (const [file] of stale) console.error(`make-icon: ${file} is not what the source draws`);
    return stale.length === 0 ? 0 : 1;
  }
  for (const [file, bytes] of outputs) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, bytes);
  }
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (err) {
    console.error(`make-icon: ${err.message}`);
    process.exitCode = 1;
  }
}
