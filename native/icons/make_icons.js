#!/usr/bin/env node
'use strict';
// Draws the Zelvo+ icon (a white chat bubble with typing dots and a spark on a blue
// rounded square) and writes every size the app and its pages use:
//   node native/icons/make_icons.js
// Plain Node, no packages: shapes are sampled 4x4 per pixel, PNGs written by hand,
// .ico and .icns are containers of those PNGs.
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const ROOT = path.resolve(__dirname, '..', '..');
const ICONS = __dirname;
const ASSETS = path.join(ROOT, 'src', 'assets');

// ---- the picture, in unit coordinates (0..1, y down) ----

function roundedRect(x, y, cx, cy, hw, hh, r) {
  const dx = Math.abs(x - cx) - (hw - r);
  const dy = Math.abs(y - cy) - (hh - r);
  if (dx <= 0 || dy <= 0) return Math.abs(x - cx) <= hw && Math.abs(y - cy) <= hh;
  return dx * dx + dy * dy <= r * r;
}

function circle(x, y, cx, cy, r) { return (x - cx) ** 2 + (y - cy) ** 2 <= r * r; }

function triangle(x, y, [ax, ay], [bx, by], [cx, cy]) {
  const s1 = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
  const s2 = (cx - bx) * (y - by) - (cy - by) * (x - bx);
  const s3 = (ax - cx) * (y - cy) - (ay - cy) * (x - cx);
  return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

// A four-pointed spark: |dx|^k + |dy|^k <= r^k with k < 1 gives concave sides.
function spark(x, y, cx, cy, r) {
  const k = 0.55;
  return Math.abs(x - cx) ** k + Math.abs(y - cy) ** k <= r ** k;
}

const BLUE_TOP = [0x1a, 0x5c, 0xff];
const BLUE_BOTTOM = [0x00, 0x2f, 0xb0];
const WHITE = [255, 255, 255];
const DOT = [0x00, 0x4c, 0xff];

// The colour at a point, or null outside the icon.
function sample(x, y) {
  if (!roundedRect(x, y, 0.5, 0.5, 0.5, 0.5, 0.225)) return null;
  const bubble = roundedRect(x, y, 0.47, 0.5, 0.29, 0.2, 0.13) ||
    triangle(x, y, [0.27, 0.6], [0.42, 0.66], [0.22, 0.8]);
  if (bubble) {
    for (const cx of [0.35, 0.47, 0.59]) if (circle(x, y, cx, 0.5, 0.042)) return DOT;
    return WHITE;
  }
  if (spark(x, y, 0.78, 0.24, 0.11) || spark(x, y, 0.86, 0.4, 0.045)) return WHITE;
  const t = Math.min(1, Math.max(0, (x + y) / 2));
  return BLUE_TOP.map((c, i) => Math.round(c + (BLUE_BOTTOM[i] - c) * t));
}

// RGBA pixels, straight alpha.
function render(size) {
  const n = 4;
  const px = Buffer.alloc(size * size * 4);
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sj = 0; sj < n; sj++) {
        for (let si = 0; si < n; si++) {
          const c = sample((i + (si + 0.5) / n) / size, (j + (sj + 0.5) / n) / size);
          if (!c) continue;
          r += c[0]; g += c[1]; b += c[2]; a += 1;
        }
      }
      const o = (j * size + i) * 4;
      if (a) {
        px[o] = Math.round(r / a); px[o + 1] = Math.round(g / a); px[o + 2] = Math.round(b / a);
        px[o + 3] = Math.round((255 * a) / (n * n));
      }
    }
  }
  return px;
}

// ---- PNG ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// channels: 4 (RGBA), 3 (RGB) or 1 (grey), taken from RGBA pixels.
function png(size, rgba, channels = 4) {
  const colorType = { 4: 6, 3: 2, 1: 0 }[channels];
  const raw = Buffer.alloc(size * (size * channels + 1));
  for (let y = 0; y < size; y++) {
    const row = y * (size * channels + 1);
    for (let x = 0; x < size; x++) {
      const s = (y * size + x) * 4;
      const d = row + 1 + x * channels;
      if (channels === 1) raw[d] = rgba[s + 3];
      else for (let k = 0; k < channels; k++) raw[d + k] = rgba[s + k];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = colorType;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- containers ----

function ico(entries) {
  const head = Buffer.alloc(6 + 16 * entries.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(entries.length, 4);
  let offset = head.length;
  entries.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...entries.map((e) => e.data)]);
}

function icns(entries) {
  const parts = entries.map(({ type, data }) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

// ---- outputs ----

const cache = new Map();
const pngOf = (size) => {
  if (!cache.has(size)) cache.set(size, png(size, render(size)));
  return cache.get(size);
};

function write(file, data) {
  fs.writeFileSync(file, data);
  console.log(`${path.relative(ROOT, file)}: ${data.length} bytes`);
}

write(path.join(ASSETS, 'icon.png'), pngOf(1024));

const picture = render(960);
const opaque = Buffer.from(picture);
for (let i = 3; i < opaque.length; i += 4) opaque[i] = 255;
const b64 = (buf) => buf.toString('base64');
write(path.join(ASSETS, 'icon.svg'), Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="200" height="200" ' +
  'viewBox="0 0 960 960">\n' +
  '  <defs>\n    <mask id="alpha" maskUnits="userSpaceOnUse" x="0" y="0" width="960" height="960">\n' +
  `      <image width="960" height="960" xlink:href="data:image/png;base64,${b64(png(960, picture, 1))}"/>\n` +
  '    </mask>\n  </defs>\n' +
  `  <image width="960" height="960" mask="url(#alpha)" xlink:href="data:image/png;base64,${b64(png(960, opaque, 3))}"/>\n` +
  '</svg>\n'));

for (const [name, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256],
  ['256x256.png', 256], ['512x512.png', 512], ['icon.png', 1024]]) {
  write(path.join(ICONS, name), pngOf(size));
}
write(path.join(ICONS, 'icon.ico'), ico([16, 24, 32, 48, 64, 256].map((size) => ({ size, data: pngOf(size) }))));
write(path.join(ICONS, 'icon.icns'), icns([
  ['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256], ['ic09', 512], ['ic10', 1024],
  ['ic11', 32], ['ic12', 64], ['ic13', 256], ['ic14', 512],
].map(([type, size]) => ({ type, data: pngOf(size) }))));
