// SHA-256 of a file read one slice at a time, so a multi-gigabyte master never sits in memory.
// The compression (sha256Rounds.ts) is written for the web view's engine: measured there it runs
// about a tenth faster than the fastest audited library, whose speed was the hash's ceiling.
// Whole blocks are compressed straight out of the caller's bytes; only a partial block is kept
// between calls.
//
// Both workers' sides of the master hash live here too; the page's side, which starts them, is
// sha256.ts, kept apart so that neither worker's code refers to a worker script.
import { compressBlocks, compressExpanded, expandBlocks } from "./sha256Rounds";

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
/**
 * Bytes of the file expanded into one buffer of words (four times their size). The schedule
 * worker reads READ_BYTES at a time like the single worker and expands each read into a few of
 * these, so the words in flight stay a few megabytes.
 */
export const EXPANDED_BYTES = 256 * 1024;
/**
 * Buffers of expanded words made at most. They go back and forth between the two workers, so
 * the expanding worker waits for one to come back rather than running ahead of the rounds.
 * Each crossing takes a while, so fewer leave the rounds waiting; more grow the web process
 * past what an upload may take (measured in bench/upload).
 */
export const EXPANDED_BUFFERS = 6;
/** Words of one buffer: a block carried over from the read before, then EXPANDED_BYTES' worth. */
const EXPANDED_WORDS = (EXPANDED_BYTES / BLOCK_BYTES + 1) * 64;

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

  /**
   * Compresses `blocks` blocks that `expandBlocks` already turned into words (from the start of
   * `words`). They stand for the next whole blocks of the message, so no partial block may wait.
   */
  updateExpanded(words: Int32Array, blocks: number): this {
    if (this.finished) throw new Error("This SHA-256 was already finalised");
    if (this.fill !== 0) throw new Error("Expanded blocks follow whole blocks only");
    compressExpanded(this.state, words, 0, blocks * 64);
    this.bytes += blocks * BLOCK_BYTES;
    return this;
  }

  /** Bytes taken so far. */
  get length(): number {
    return this.bytes;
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
 * Reads the blob in order, handing `use` each read and where it ends. Reads never cross a
 * slice's end, and the reads after the current one are started before the current one is
 * used: READS_AHEAD reads of `readBytes` alive at most. Each read's memory is given back once
 * `use` has settled.
 */
async function readInOrder(
  blob: Blob,
  chunkBytes: number,
  readBytes: number,
  use: (bytes: Uint8Array, end: number) => void | Promise<void>,
): Promise<void> {
  const size = blob.size;
  const endOf = (at: number) => Math.min(at + readBytes, (Math.floor(at / chunkBytes) + 1) * chunkBytes, size);
  // Reads asked for and not yet hashed, oldest first, each with where it starts.
  const ahead: { at: number; bytes: Promise<ArrayBuffer> }[] = [];
  let asked = 0;
  const askMore = () => {
    while (asked < size && ahead.length < READS_AHEAD) {
      ahead.push({ at: asked, bytes: blob.slice(asked, endOf(asked)).arrayBuffer() });
      asked = endOf(asked);
    }
  };
  askMore();
  try {
    for (let next = ahead.shift(); next; next = ahead.shift()) {
      const buffer = await next.bytes;
      const bytes = new Uint8Array(buffer);
      // A file cut short on disk answers fewer bytes than asked; going on would hash the wrong bytes.
      if (bytes.length !== endOf(next.at) - next.at) throw new Error("The file changed on disk while it was being read");
      askMore();
      const used = use(bytes, next.at + bytes.length);
      if (used) await used;
      release(buffer);
    }
  } finally {
    // Reads still under way after a failure are left to finish unobserved.
    for (const left of ahead.splice(0)) left.bytes.catch(() => undefined);
  }
}

/** Whether the hash reports after the bytes up to `end`: at each slice's end and the file's. */
const reportsAt = (end: number, chunkBytes: number, size: number) => end === size || end % chunkBytes === 0;

/**
 * Hashes the blob on the calling thread: reports 0, then the count after each slice of
 * `chunkBytes`, reading as `readInOrder` does with reads of READ_BYTES.
 */
export async function hashBlobHere(
  blob: Blob,
  chunkBytes: number,
  onProgress?: (hashed: number) => void,
): Promise<string> {
  const size = blob.size;
  const hash = new Sha256();
  onProgress?.(0);
  await readInOrder(blob, chunkBytes, READ_BYTES, (bytes, end) => {
    hash.update(bytes);
    if (reportsAt(end, chunkBytes, size)) onProgress?.(end);
  });
  return hash.digestHex();
}

/** What the page sends the hash worker, and the hash worker its schedule worker. */
export interface HashRequest {
  blob: Blob;
  chunkBytes: number;
}

/**
 * One end of the line between the two workers: the schedule worker's own scope, the hash
 * worker's handle on it, or a MessagePort.
 */
export interface Line {
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

/** The schedule worker as the hash worker starts and holds it. */
export interface ScheduleWorker extends Line {
  onerror: ((event: ErrorEvent) => void) | null;
  terminate(): void;
}

/** How long the schedule worker may take to start before the hash worker reads the file itself. */
export const SCHEDULE_START_MS = 5_000;

/** What the schedule worker sends the hash worker, in the file's order. */
export type Expanded =
  /** It has the request and starts reading. */
  | { started: true }
  /** The next `blocks` blocks as words, and the bytes hashed once they are, when that is reported. */
  | { words: ArrayBuffer; blocks: number; report: number | null }
  /** The bytes after the last whole block, and the file's length. */
  | { tail: Uint8Array; size: number }
  | { error: string; name: string }
  | { refused: true };

/** What the hash worker gives back to the schedule worker: a buffer of words to fill again. */
export interface ExpandedBack {
  words: ArrayBuffer;
}

const failureOf = (e: unknown) => ({
  error: e instanceof Error ? e.message : String(e),
  name: e instanceof Error ? e.name : "Error",
});

/** What the hash worker answers: progress any number of times, then a digest or an error. */
export type HashReply =
  | { hashed: number }
  | { digest: string }
  | { error: string; name: string }
  /** The request never arrived whole: the page hashes the blob itself. */
  | { refused: true };

/**
 * The hash worker's side: hashes the blob it was sent, posting each report and then the
 * outcome. Given a way to start a schedule worker (the web view), it runs only the rounds on
 * the words that worker expands; where none starts, it reads and hashes alone.
 */
export async function answerHashRequest(
  request: HashRequest,
  post: (reply: HashReply) => void,
  startScheduler: () => ScheduleWorker | null = () => null,
): Promise<void> {
  const scheduler = startScheduler();
  const started = scheduler ? await hashExpanded(request, scheduler, post) : false;
  if (started) return;
  try {
    post({ digest: await hashBlobHere(request.blob, request.chunkBytes, (hashed) => post({ hashed })) });
  } catch (e) {
    post(failureOf(e));
  }
}

/**
 * Runs the rounds on each buffer of words as the schedule worker sends it, gives the buffer
 * back, and reports as the schedule worker marked. Resolves false, having ended the schedule
 * worker, when it never started (it failed to load, could not take the blob, or said nothing
 * in SCHEDULE_START_MS); otherwise true once the outcome is posted.
 */
function hashExpanded(request: HashRequest, scheduler: ScheduleWorker, post: (reply: HashReply) => void): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    const hash = new Sha256();
    let started = false;
    const end = (reply: HashReply | null) => {
      clearTimeout(silence);
      scheduler.onmessage = null;
      scheduler.onerror = null;
      scheduler.terminate();
      if (reply) post(reply);
      resolve(reply !== null);
    };
    const silence = setTimeout(() => end(null), SCHEDULE_START_MS);
    scheduler.onerror = (event) => {
      event.preventDefault();
      end(started ? { error: event.message || "The file could not be hashed", name: "Error" } : null);
    };
    scheduler.onmessage = (event: MessageEvent<Expanded>) => {
      const message = event.data;
      try {
        if ("started" in message) {
          started = true;
          clearTimeout(silence);
          post({ hashed: 0 });
        } else if ("words" in message) {
          hash.updateExpanded(new Int32Array(message.words), message.blocks);
          scheduler.postMessage({ words: message.words } satisfies ExpandedBack, [message.words]);
          if (message.report !== null) post({ hashed: message.report });
        } else if ("tail" in message) {
          hash.update(message.tail);
          // Every byte is counted once: a buffer lost or taken twice would give a wrong digest.
          if (hash.length !== message.size) throw new Error("The file could not be hashed");
          end({ digest: hash.digestHex() });
        } else if ("refused" in message) end(null);
        else end(message);
      } catch (e) {
        end(failureOf(e));
      }
    };
    scheduler.postMessage(request satisfies HashRequest, []);
  });
}

/**
 * The schedule worker's side: reads the blob as the single worker does, expands its whole
 * blocks into words, EXPANDED_BYTES' worth per buffer, and sends them on in order over `line`,
 * carrying a partial block to the next read. At most EXPANDED_BUFFERS buffers of words exist;
 * when all are with the hash worker, it waits for one to come back.
 */
export async function answerScheduleRequest(request: HashRequest, line: Line): Promise<void> {
  const { blob, chunkBytes } = request;
  const size = blob.size;
  const free: ArrayBuffer[] = [];
  let made = 0;
  let returned: (() => void) | null = null;
  line.onmessage = (event: MessageEvent<ExpandedBack>) => {
    free.push(event.data.words);
    returned?.();
    returned = null;
  };
  const nextBuffer = async (): Promise<ArrayBuffer> => {
    for (;;) {
      const buffer = free.pop();
      if (buffer) return buffer;
      if (made < EXPANDED_BUFFERS) {
        made += 1;
        return new ArrayBuffer(EXPANDED_WORDS * 4);
      }
      await new Promise<void>((resolve) => (returned = resolve));
    }
  };
  const carry = new Uint8Array(BLOCK_BYTES);
  let fill = 0;
  const send = (message: Expanded, transfer: Transferable[] = []) => line.postMessage(message, transfer);
  try {
    send({ started: true });
    await readInOrder(blob, chunkBytes, READ_BYTES, async (bytes, end) => {
      const length = bytes.length;
      let at = 0;
      for (;;) {
        const buffer = await nextBuffer();
        const words = new Int32Array(buffer);
        let blocks = 0;
        // Only a read's first buffer can start with the block the last read left partial.
        if (fill > 0) {
          at = Math.min(BLOCK_BYTES - fill, length);
          carry.set(bytes.subarray(0, at), fill);
          fill += at;
          if (fill === BLOCK_BYTES) {
            expandBlocks(carry, 0, BLOCK_BYTES, words, 0);
            blocks = 1;
            fill = 0;
          }
        }
        const stop = Math.min(length, at + EXPANDED_BYTES);
        const whole = stop - ((stop - at) % BLOCK_BYTES);
        if (whole > at) {
          expandBlocks(bytes, at, whole, words, blocks * 64);
          blocks += (whole - at) / BLOCK_BYTES;
        }
        const last = stop === length;
        if (last && whole < length) {
          carry.set(bytes.subarray(whole), 0);
          fill = length - whole;
        }
        send({ words: buffer, blocks, report: last && reportsAt(end, chunkBytes, size) ? end : null }, [buffer]);
        if (last) return;
        at = whole;
      }
    });
    send({ tail: carry.slice(0, fill), size });
  } catch (e) {
    send(failureOf(e));
  } finally {
    line.onmessage = null;
    returned = null;
  }
}
