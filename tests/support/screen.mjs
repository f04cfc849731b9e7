// What an X display shows, read with xwd (Debian x11-apps): for tests that
// check the pixels on screen rather than what the page says it painted.
//
//   import { grabScreen } from '../support/screen.mjs';
//   const screen = grabScreen(':5');   // the root window, all of it
//   screen.width, screen.height
//   screen.pixel(x, y)                 // [r, g, b], 0..255 each
import { execFileSync } from 'node:child_process';

// XWD header fields are big-endian CARD32s in this order (X11 XWDFile.h).
const FIELDS = [
  'headerSize',
  'fileVersion',
  'pixmapFormat',
  'pixmapDepth',
  'pixmapWidth',
  'pixmapHeight',
  'xoffset',
  'byteOrder',
  'bitmapUnit',
  'bitmapBitOrder',
  'bitmapPad',
  'bitsPerPixel',
  'bytesPerLine',
  'visualClass',
  'redMask',
  'greenMask',
  'blueMask',
  'bitsPerRgb',
  'colormapEntries',
  'ncolors',
];
const Z_PIXMAP = 2;
const XWD_COLOR_SIZE = 12;

// Value of `mask`'s bits in `pixel`, scaled to 0..255.
function channel(pixel, mask) {
  let shift = 0;
  while (((mask >>> shift) & 1) === 0) shift++;
  const max = mask >>> shift;
  return Math.round((((pixel & mask) >>> shift) * 255) / max);
}

export function parseXwd(data) {
  const h = {};
  FIELDS.forEach((name, i) => {
    h[name] = data.readUInt32BE(i * 4);
  });
  if (h.fileVersion !== 7 || h.pixmapFormat !== Z_PIXMAP || h.bitsPerPixel !== 32) {
    throw new Error(`unsupported xwd image: version ${h.fileVersion}, format ${h.pixmapFormat}, ${h.bitsPerPixel} bpp`);
  }
  const pixels = h.headerSize + h.ncolors * XWD_COLOR_SIZE;
  const read = h.byteOrder === 0 ? (at) => data.readUInt32LE(at) : (at) => data.readUInt32BE(at);
  return {
    width: h.pixmapWidth,
    height: h.pixmapHeight,
    pixel(x, y) {
      const value = read(pixels + y * h.bytesPerLine + x * 4);
      return [channel(value, h.redMask), channel(value, h.greenMask), channel(value, h.blueMask)];
    },
  };
}

export function grabScreen(display) {
  return parseXwd(execFileSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 * 1024 * 1024 }));
}
