// SHA-256 of a file read one slice at a time, so a multi-gigabyte master never sits in memory.
// The compression (sha256Rounds.ts) is written for the web view's engine: measured there it runs
// about a tenth faster than the fastest audited library, whose speed was the hash's ceiling.
// Whole blocks are compressed straight out of the caller's bytes; only a partial block is kept
// between calls.
//
// In the web view the reading and hashing run in a module worker of their own, so neither
// waits on the page's thread while it draws the progress. Either way the next reads are
// already under way while the current one is hashed, so the hash runs at the compression's
// own speed rather than that plus the reads', and each read's buffer is freed as soon as it
// is hashed instead of whenever the engine collects it.
import { compressBlocks } from "./sha256Rounds";

/** Slice size of the file hash. */
export const HASH_CHUNK_BYTES = 8 * 1024 * 1024;
/** SHA-256 block size. */
export const BLOCK_BYTES = 64;
/**
 * Bytes asked of the file at a time inside a slice: small enough that the reads alive at once
 * stay a few megabytes, large enough that the cost of each read stops mattering.
 */
export const READ_BYTES = 1024 * 1024;
/**
 * Reads asked for ahead of the hash. In the web view a worker's reads are answered through
 * the page's thread, which may be busy drawing; a few in hand keep the hash from waiting.
 */
export const READS_AHEAD = 4;

/** FIPS 180-4 §5.3.3: the initial hash value. */
const INITIAL = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

/** An incremental SHA-256: feed it slices of any length, take the digest once. */
export class Sha256 {
  // Int32Array, not Uint32Array: the engine's optimised code stays in 32-bit integers only for
  // values that fit a signed one.
  private readonly state = Int32Array.from(INITIAL);
  private readonly block = new Uint8Array(BLOCK_BYTES);
  private fill = 0;
  private bytes = 0;
  private finished = false;

  update(bytes: Uint8Array): this {
    if (this.finished) throw new Error("This SHA-256 was already finalised");
    const length = bytes.length;
    let at = 0;
    if (this.fill > 0) {
      at = Math.min(BLOCK_BYTES - this.fill, length);
      this.block.set(bytes.subarray(0, at), this.fill);
      this.fill += at;
      if (this.fill < BLOCK_BYTES) {
        this.bytes += length;
        return this;
      }
      compressBlocks(this.state, this.block, 0, BLOCK_BYTES);
      this.fill = 0;
    }
    const whole = length - ((length - at) % BLOCK_BYTES);
    if (whole > at) compressBlocks(this.state, bytes, at, whole);
    if (whole < length) {
      this.block.set(bytes.subarray(whole), 0);
      this.fill = length - whole;
    }
    this.bytes += length;
    return this;
  }

  /** The lower-case hex digest; finalises, so it is taken once per instance. */
  digestHex(): string {
    if (this.finished) throw new Error("This SHA-256 was already finalised");
    this.finished = true;
    const { block, state } = this;
    block[this.fill] = 0x80;
    block.fill(0, this.fill + 1);
    // The length takes the last 8 bytes; when they are not free, one more block carries it.
    if (this.fill >= BLOCK_BYTES - 8) {
      compressBlocks(state, block, 0, BLOCK_BYTES);
      block.fill(0);
    }
    // The message's length in bits, 64-bit big-endian: bytes × 8 split at 2^32 without overflow.
    const high = Math.floor(this.bytes / 0x20000000);
    const low = (this.bytes % 0x20000000) * 8;
    for (let k = 0; k < 4; k += 1) {
      block[56 + k] = high >>> (24 - 8 * k);
      block[60 + k] = low >>> (24 - 8 * k);
    }
    compressBlocks(state, block, 0, BLOCK_BYTES);
    let hex = "";
    for (const word of state) hex += (word >>> 0).toString(16).padStart(8, "0");
    return hex;
  }
}

export interface HashOptions {
  chunkBytes?: number;
  /** Bytes hashed so far: 0 first, then after each slice. */
  onProgress?: (hashed: number) => void;
}

/**
 * Gives a hashed read's memory back now rather than at the engine's next collection: moving
 * the bytes into an empty buffer detaches this one and frees what it held. Every read makes
 * a new buffer, and left to the collector they piled up by the hundred megabytes.
 */
function release(buffer: ArrayBuffer): void {
  const transfer = (buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer;
  if (typeof transfer === "function") transfer.call(buffer, 0);
}

/**
 * Hashes the blob on the calling thread: reports 0, then the count after each slice of
 * `chunkBytes`. Reads never cross a slice's end, and the reads after the current one are
 * started before the current one is hashed: READS_AHEAD reads of READ_BYTES alive at most.
 */
export async function hashBlobHere(
  blob: Blob,
  chunkBytes: number,
  onProgress?: (hashed: number) => void,
): Promise<string> {
  const size = blob.size;
  const hash = new Sha256();
  const endOf = (at: number) => Math.min(at + READ_BYTES, (Math.floor(at / chunkBytes) + 1) * chunkBytes, size);
  // Reads asked for and not yet hashed, oldest first, each with where it starts.
  const ahead: { at: number; bytes: Promise<ArrayBuffer> }[] = [];
  let asked = 0;
  const askMore = () => {
    while (asked < size && ahead.length < READS_AHEAD) {
      ahead.push({ at: asked, bytes: blob.slice(asked, endOf(asked)).arrayBuffer() });
      asked = endOf(asked);
    }
  };
  onProgress?.(0);
  askMore();
  try {
    for (let next = ahead.shift(); next; next = ahead.shift()) {
      const buffer = await next.bytes;
      const bytes = new Uint8Array(buffer);
      // A file cut short on disk answers fewer bytes than asked; going on would hash the wrong bytes.
      if (bytes.length !== endOf(next.at) - next.at) throw new Error("The file changed on disk while it was being read");
      askMore();
      hash.update(bytes);
      // Counted before the release: a released buffer's view reads as empty.
      const at = next.at + bytes.length;
      release(buffer);
      if (at === size || at % chunkBytes === 0) onProgress?.(at);
    }
  } finally {
    // Reads still under way after a failure are left to finish unobserved.
    for (const left of ahead.splice(0)) left.bytes.catch(() => undefined);
  }
  return hash.digestHex();
}

/** What the page sends the hash worker. */
export interface HashRequest {
  blob: Blob;
  chunkBytes: number;
}

/** What the hash worker answers: progress any number of times, then a digest or an error. */
export type HashReply =
  | { hashed: number }
  | { digest: string }
  | { error: string; name: string }
  /** The request never arrived whole: the page hashes the blob itself. */
  | { refused: true };

/** The worker's side: hash the blob it was sent, posting each report and then the outcome. */
export async function answerHashRequest(request: HashRequest, post: (reply: HashReply) => void): Promise<void> {
  try {
    post({ digest: await hashBlobHere(request.blob, request.chunkBytes, (hashed) => post({ hashed })) });
  } catch (e) {
    post({ error: e instanceof Error ? e.message : String(e), name: e instanceof Error ? e.name : "Error" });
  }
}

/** How long the hash worker may take to answer its request before the page hashes the file itself. */
export const WORKER_START_MS = 15_000;

function startWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./sha256.worker.ts", import.meta.url), { type: "module", name: "sha256" });
  } catch {
    return null;
  }
}

/** The lower-case hex SHA-256 of a blob's bytes, one slice in memory at a time. */
export function sha256OfBlob(blob: Blob, options: HashOptions = {}): Promise<string> {
  const chunk = Math.max(1, Math.floor(options.chunkBytes ?? HASH_CHUNK_BYTES));
  const onProgress = options.onProgress;
  const worker = startWorker();
  if (!worker) return hashBlobHere(blob, chunk, onProgress);
  return new Promise<string>((resolve, reject) => {
    let heard = false;
    let settled = false;
    const finish = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      worker.terminate();
      outcome();
    };
    // A worker that never starts (or cannot take the blob) costs nothing but speed: hash here.
    const here = () => finish(() => resolve(hashBlobHere(blob, chunk, onProgress)));
    // Its first report comes as soon as it has the request; silence means it never will.
    const silence = setTimeout(() => {
      if (!heard) here();
    }, WORKER_START_MS);
    worker.onmessage = (event: MessageEvent<HashReply>) => {
      heard = true;
      clearTimeout(silence);
      const reply = event.data;
      if ("hashed" in reply) {
        if (settled) return;
        try {
          onProgress?.(reply.hashed);
        } catch (e) {
          finish(() => reject(e));
        }
      } else if ("digest" in reply) finish(() => resolve(reply.digest));
      else if ("refused" in reply) here();
      else finish(() => reject(Object.assign(new Error(reply.error), { name: reply.name })));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      clearTimeout(silence);
      if (!heard) here();
      else finish(() => reject(new Error(event.message || "The file could not be hashed")));
    };
    worker.postMessage({ blob, chunkBytes: chunk } satisfies HashRequest);
  });
}
