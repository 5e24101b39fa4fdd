// Reads the pixels of the PNG files WebDriver answers with (8 bits a channel,
// RGB or RGBA, not interlaced), so that a test can look at what was drawn.
import { deflateSync, inflateSync } from "node:zlib";

export interface Picture {
  width: number;
  height: number;
  /** RGBA, 4 bytes a pixel, rows top to bottom. */
  rgba: Uint8Array;
}

export function decodePng(file: Buffer): Picture {
  if (file.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG file");
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString("latin1", offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const depth = body[8];
      const colour = body[9];
      if (depth !== 8 || (colour !== 2 && colour !== 6) || body[12] !== 0)
        throw new Error(`unsupported PNG (depth ${depth}, colour type ${colour}, interlace ${body[12]})`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = new Uint8Array(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)]!;
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x += 1) {
      const a = x >= channels ? rows[y * stride + x - channels]! : 0;
      const b = y > 0 ? rows[(y - 1) * stride + x]! : 0;
      const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels]! : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rows[y * stride + x] = (line[x]! + predicted) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    rgba[i * 4] = rows[i * channels]!;
    rgba[i * 4 + 1] = rows[i * channels + 1]!;
    rgba[i * 4 + 2] = rows[i * channels + 2]!;
    rgba[i * 4 + 3] = channels === 4 ? rows[i * channels + 3]! : 255;
  }
  return { width, height, rgba };
}

/** How the pixels of a rectangle split: all white, all black, or how many of each. */
export function tally(picture: Picture, rect: { x: number; y: number; width: number; height: number }) {
  let white = 0;
  let black = 0;
  let other = 0;
  const x0 = Math.max(0, Math.floor(rect.x));
  const y0 = Math.max(0, Math.floor(rect.y));
  const x1 = Math.min(picture.width, Math.floor(rect.x + rect.width));
  const y1 = Math.min(picture.height, Math.floor(rect.y + rect.height));
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const i = (y * picture.width + x) * 4;
      const [r, g, b] = [picture.rgba[i]!, picture.rgba[i + 1]!, picture.rgba[i + 2]!];
      if (r > 245 && g > 245 && b > 245) white += 1;
      else if (r < 10 && g < 10 && b < 10) black += 1;
      else other += 1;
    }
  }
  return { white, black, other, total: white + black + other };
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, body: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

/** An RGBA PNG file of the picture (no filtering: the pictures here are kept, not shipped). */
export function encodePng(picture: Picture): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(picture.width, 0);
  header.writeUInt32BE(picture.height, 4);
  header[8] = 8;
  header[9] = 6;
  const stride = picture.width * 4;
  const raw = Buffer.alloc((stride + 1) * picture.height);
  for (let y = 0; y < picture.height; y += 1) {
    raw[y * (stride + 1)] = 0;
    raw.set(picture.rgba.subarray(y * stride, (y + 1) * stride), y * (stride + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Each picture at `scale` (1 or less), beside each other, tops aligned, on `background` with `gap` pixels around. */
export function sideBySide(pictures: Picture[], scale = 1, gap = 24, background = [0, 10, 25]): Picture {
  const shrunk = pictures.map((p) => {
    const width = Math.max(1, Math.round(p.width * scale));
    const height = Math.max(1, Math.round(p.height * scale));
    const rgba = new Uint8Array(width * height * 4);
    // Each pixel the average of the block it stands for, so that small text stays readable.
    const block = Math.max(1, Math.round(1 / scale));
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const sum = [0, 0, 0, 0];
        let n = 0;
        for (let by = 0; by < block; by += 1) {
          const sy = Math.min(p.height - 1, Math.floor(y / scale) + by);
          for (let bx = 0; bx < block; bx += 1) {
            const sx = Math.min(p.width - 1, Math.floor(x / scale) + bx);
            for (let c = 0; c < 4; c += 1) sum[c] = sum[c]! + p.rgba[(sy * p.width + sx) * 4 + c]!;
            n += 1;
          }
        }
        for (let c = 0; c < 4; c += 1) rgba[(y * width + x) * 4 + c] = Math.round(sum[c]! / n);
      }
    }
    return { width, height, rgba };
  });
  const width = shrunk.reduce((sum, p) => sum + p.width, 0) + gap * (shrunk.length + 1);
  const height = Math.max(...shrunk.map((p) => p.height)) + gap * 2;
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) rgba.set([...background, 255], i * 4);
  let left = gap;
  for (const p of shrunk) {
    for (let y = 0; y < p.height; y += 1) {
      rgba.set(p.rgba.subarray(y * p.width * 4, (y + 1) * p.width * 4), ((gap + y) * width + left) * 4);
    }
    left += p.width + gap;
  }
  return { width, height, rgba };
}
