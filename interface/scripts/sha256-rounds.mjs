// Writes interface/src/features/studio/sha256Rounds.ts: the SHA-256 compression with its 64
// rounds written out, shaped for JavaScriptCore's optimising tier. Run it again after changing
// it: `node interface/scripts/sha256-rounds.mjs`.
//
// Why this shape (measured in the web view's engine, where the master hash runs):
// - Every sum is cut to 32 bits after each addition: a longer chain cut only at its end can be
//   compiled as overflow-checked, and then falls back to the slower tiers each time it overflows.
// - The engine emits no rotate instruction, so each rotation costs two shifts, an or and copies.
//   Each Σ/σ is written as two nested shift chains instead: Σ1(x) is
//   ((x >>> 14 ^ x) >>> 5 ^ x) >>> 6  ^  ((x << 5 ^ x) << 14 ^ x) << 7, the same function in fewer
//   instructions.
// - Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's b ^ c is the last round's a ^ b.
// - The working variables are renamed each round instead of moved, the schedule is sixteen
//   locals, and the chaining words are read from and written to the state once per block.
// - Sixteen rounds are written out and looped four times. All 64 written out run no faster once
//   compiled, and a function that large stays in the engine's slower tiers for the first
//   hundred megabytes or so (each hash runs in a fresh worker, so that cost is paid every time).
// - Message words are read through a DataView, big-endian: its reads compile to a load and a
//   byte swap, a few per cent faster than assembling each word from four bytes.
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// FIPS 180-4 §4.2.2: the first 32 bits of the fractional parts of the cube roots of the first 64 primes.
const K = [
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
];
// As signed 32-bit values: a constant beyond the int32 range would make its addition floating point.
const int32 = (k) => ((k | 0) < 0 ? `-0x${(-(k | 0)).toString(16)}` : `0x${k.toString(16)}`);

// rotr(x, r1) ^ rotr(x, r2) ^ rotr(x, r3), r1 < r2 < r3, as two shift chains.
const bigSigma = (x, [r1, r2, r3]) =>
  `((((((${x} >>> ${r3 - r2}) ^ ${x}) >>> ${r2 - r1}) ^ ${x}) >>> ${r1}) ^ ` +
  `((((((${x} << ${r2 - r1}) ^ ${x}) << ${r3 - r2}) ^ ${x}) << ${32 - r3})))`;
// rotr(x, r1) ^ rotr(x, r2) ^ (x >>> s), s < r1 < r2.
const smallSigma = (x, [r1, r2, s]) =>
  `((((((${x} >>> ${r2 - r1}) ^ ${x}) >>> ${r1 - s}) ^ ${x}) >>> ${s}) ^ ` +
  `((((${x} << ${r2 - r1}) ^ ${x}) << ${32 - r2})))`;
// Each addition cut to 32 bits.
const sum = (...terms) => terms.reduce((acc, t) => `((${acc} + ${t}) | 0)`);

const out = [];
let indent = "";
const line = (s) => out.push(s && indent + s);
const names = ["a", "b", "c", "d", "e", "f", "g", "h"];
// The chaining words into locals, and the block's result added back into them.
const loadState = () => {
  line("  let a = state[0]! | 0, b = state[1]! | 0, c = state[2]! | 0, d = state[3]! | 0;");
  line("  let e = state[4]! | 0, f = state[5]! | 0, g = state[6]! | 0, h = state[7]! | 0;");
  line("  let t = 0, ab = 0, bc = 0;");
};
const foldState = () => names.forEach((v, n) => line(`    ${v} = state[${n}] = (${v} + state[${n}]!) | 0;`));
line("// Written by interface/scripts/sha256-rounds.mjs; change that and run it again, not this file.");
line("");
line("// FIPS 180-4 §4.2.2, as signed 32-bit values.");
line("const ROUND_CONSTANTS = new Int32Array([");
for (let i = 0; i < 64; i += 8) line(`  ${K.slice(i, i + 8).map(int32).join(", ")},`);
line("]);");
line("");
line("/**");
line(" * Compresses the whole 64-byte blocks of `bytes` from `at` to `end` (a multiple of 64 bytes");
line(" * apart) into the eight chaining words of `state`, as FIPS 180-4 §6.2.2 defines.");
line(" */");
line("export function compressBlocks(state: Int32Array, bytes: Uint8Array, at: number, end: number): void {");
loadState();
line("  const words = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);");
line("  for (; at < end; at += 64) {");
for (let i = 0; i < 16; i += 1) line(`    let w${i} = words.getInt32(${i === 0 ? "at" : `at + ${4 * i}`});`);
line("    bc = b ^ c;");
// Round i; `message` is what it adds of the message: K[i] and W[i], or the two already summed.
const round = (i, ...message) => {
  const [A, B, , D, E, F, G, H] = names.map((_, n) => names[(n - (i % 8) + 8) % 8]);
  line(`    t = ${sum(H, ...message, `(${G} ^ (${E} & (${F} ^ ${G})))`, bigSigma(E, [6, 11, 25]))};`);
  line(`    ${D} = (${D} + t) | 0;`);
  line(`    ab = ${A} ^ ${B};`);
  line(`    ${H} = ${sum("t", bigSigma(A, [2, 13, 22]), `(${B} ^ (ab & bc))`)};`);
  line(`    bc = ab;`);
};
const expand = (i) => {
  const j = i % 16;
  const w15 = `w${(i + 1) % 16}`, w7 = `w${(i + 9) % 16}`, w2 = `w${(i + 14) % 16}`;
  line(`    w${j} = ${sum(`w${j}`, w7, smallSigma(w15, [7, 18, 3]), smallSigma(w2, [17, 19, 10]))};`);
};
line("    for (let r = 0; ; r += 16) {");
indent = "  ";
for (let i = 0; i < 16; i += 1) round(i, `ROUND_CONSTANTS[${i === 0 ? "r" : `r + ${i}`}]!`, `w${i}`);
line("    if (r === 48) break;");
for (let i = 0; i < 16; i += 1) expand(i);
indent = "";
line("    }");
foldState();
line("  }");
line("}");
line("");

// The same compression split in two, so that two threads can share it: the message schedule
// and the round constants depend on the message alone, so one thread expands each block into
// its 64 words W[t] + K[t] while another runs only the rounds on them.
line("/**");
line(" * Expands the whole 64-byte blocks of `bytes` from `at` to `end` into 64 words each, the");
line(" * message schedule with the round constants already added, written to `out` from `to`.");
line(" */");
line("export function expandBlocks(bytes: Uint8Array, at: number, end: number, out: Int32Array, to: number): void {");
line("  const words = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);");
line("  for (; at < end; at += 64, to += 64) {");
for (let i = 0; i < 16; i += 1) line(`    let w${i} = words.getInt32(${i === 0 ? "at" : `at + ${4 * i}`});`);
line("    for (let r = 0; ; r += 16) {");
line("      const q = to + r;");
indent = "  ";
for (let i = 0; i < 16; i += 1)
  line(`    out[${i === 0 ? "q" : `q + ${i}`}] = (w${i} + ROUND_CONSTANTS[${i === 0 ? "r" : `r + ${i}`}]!) | 0;`);
line("    if (r === 48) break;");
for (let i = 0; i < 16; i += 1) expand(i);
indent = "";
line("    }");
line("  }");
line("}");
line("");
line("/**");
line(" * The rounds alone: compresses the blocks whose words `expandBlocks` wrote to `words` from");
line(" * `at` to `end` (counted in words, 64 per block) into the eight chaining words of `state`.");
line(" */");
line("export function compressExpanded(state: Int32Array, words: Int32Array, at: number, end: number): void {");
loadState();
line("  for (; at < end; at += 64) {");
line("    bc = b ^ c;");
line("    for (let p = at, stop = at + 64; p < stop; p += 16) {");
indent = "  ";
for (let i = 0; i < 16; i += 1) round(i, `words[${i === 0 ? "p" : `p + ${i}`}]!`);
indent = "";
line("    }");
foldState();
line("  }");
line("}");
line("");

writeFileSync(fileURLToPath(new URL("../src/features/studio/sha256Rounds.ts", import.meta.url)), out.join("\n"));
