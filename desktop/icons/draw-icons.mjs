// Draws fenwy's package icons: the brand tile (a rounded square with the teal
// gradient of the page icon) holding the white mark, at 32, 128 and 256
// pixels, plus the .icns and .ico containers of the same pictures. The
// pictures are committed; run `node desktop/icons/draw-icons.mjs` after a
// change of the artwork.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const here = path.dirname(new URL(import.meta.url).pathname);

// The mark on a 256-unit square, as strokes: the head outline, the eyes, the
// smile and the antenna. Quadratic pieces are [x0, y0, cx, cy, x1, y1].
const LINES = [[64, 150, 64, 106], [100, 70, 156, 70], [192, 106, 192, 150], [156, 186, 100, 186], [98, 118, 98, 132], [158, 118, 158, 132], [128, 70, 128, 44]];
const CURVES = [[64, 106, 64, 70, 100, 70], [156, 70, 192, 70, 192, 106], [192, 150, 192, 186, 156, 186], [100, 186, 64, 186, 64, 150], [104, 160, 128, 174, 152, 160]];
const STROKE = 20; // mark units

function segments() {
  const segs = LINES.map(([a, b, c, d]) => [a, b, c, d]);
  for (const [x0, y0, cx, cy, x1, y1] of CURVES) {
    let px = x0, py = y0;
    for (let i = 1; i <= 24; i++) {
      const t = i / 24, u = 1 - t;
      const x = u * u * x0 + 2 * u * t * cx + t * t * x1;
      const y = u * u * y0 + 2 * u * t * cy + t * t * y1;
      segs.push([px, py, x, y]);
      px = x, py = y;
    }
  }
  return segs;
}
const SEGS = segments();

function distToSegment(x, y, [ax, ay, bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// Inside the tile of side 1 with the corner radius r (both in tile units).
function inTile(x, y, r) {
  const qx = Math.max(Math.abs(x - 0.5) - (0.5 - r), 0);
  const qy = Math.max(Math.abs(y - 0.5) - (0.5 - r), 0);
  return Math.hypot(qx, qy) <= r;
}

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const FROM = hex('#2DD4BF'), TO = hex('#0F766E');

function draw(size) {
  const px = new Uint8Array(size * size * 4);
  const ss = 4; // samples per axis
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      let tile = 0, mark = 0;
      for (let sj = 0; sj < ss; sj++) {
        for (let si = 0; si < ss; si++) {
          const x = (i + (si + 0.5) / ss) / size, y = (j + (sj + 0.5) / ss) / size;
          if (!inTile(x, y, 14 / 64)) continue;
          tile++;
          // The mark fills the middle 3/4 of the tile, as on the page icon.
          const mx = ((x - 0.125) / 0.75) * 256, my = ((y - 0.125) / 0.75) * 256;
          if (SEGS.some((s) => distToSegment(mx, my, s) <= STROKE / 2)) mark++;
        }
      }
      const t = (i + j) / (2 * size);
      const bg = FROM.map((f, k) => f + (TO[k] - f) * t);
      const m = tile ? mark / tile : 0;
      const o = (j * size + i) * 4;
      for (let k = 0; k < 3; k++) px[o + k] = Math.round(bg[k] * (1 - m) + 255 * m);
      px[o + 3] = Math.round((255 * tile) / (ss * ss));
    }
  }
  return px;
}

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let j = 0; j < size; j++) raw.set(rgba.subarray(j * size * 4, (j + 1) * size * 4), j * (size * 4 + 1) + 1);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// .icns: the header, then one element per picture (PNG data inside).
function icns(entries) {
  const parts = entries.map(([type, data]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

// .ico: the directory, then the PNG pictures.
function ico(entries) {
  const dir = Buffer.alloc(6 + 16 * entries.length);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(entries.length, 4);
  let offset = dir.length;
  entries.forEach(([size, data], n) => {
    const e = 6 + 16 * n;
    dir[e] = size >= 256 ? 0 : size;
    dir[e + 1] = size >= 256 ? 0 : size;
    dir.writeUInt16LE(1, e + 4);
    dir.writeUInt16LE(32, e + 6);
    dir.writeUInt32LE(data.length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([dir, ...entries.map(([, d]) => d)]);
}

const pics = Object.fromEntries([32, 128, 256].map((s) => [s, png(s, draw(s))]));
fs.writeFileSync(path.join(here, '32x32.png'), pics[32]);
fs.writeFileSync(path.join(here, '128x128.png'), pics[128]);
fs.writeFileSync(path.join(here, '128x128@2x.png'), pics[256]);
fs.writeFileSync(path.join(here, 'icon.icns'), icns([['icp5', pics[32]], ['ic07', pics[128]], ['ic08', pics[256]]]));
fs.writeFileSync(path.join(here, 'icon.ico'), ico([[32, pics[32]], [128, pics[128]], [256, pics[256]]]));
