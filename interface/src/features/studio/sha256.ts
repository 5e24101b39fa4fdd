// SHA-256 of a file read one slice at a time, so a multi-gigabyte master never sits in memory.
// The compression itself is @noble/hashes's audited one; it compresses whole blocks straight
// out of the caller's bytes and keeps only a partial block between calls.
//
// In the web view the reading and hashing run in a module worker of their own, so neither
// waits on the page's thread while it draws the progress. Either way the next reads are
// already under way while the current one is hashed, so the hash runs at the compression's
// own speed rather than that plus the reads', and each read's buffer is freed as soon as it
// is hashed instead of whenever the engine collects it.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";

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

type Digest = ReturnType<typeof sha256.create>;

/** An incremental SHA-256: feed it slices of any length, take the digest once. */
export class Sha256 {
  private readonly state: Digest = sha256.create();

  update(bytes: Uint8Array): this {
    this.state.update(bytes);
    return this;
  }

  /** The lower-case hex digest; finalises, so it is taken once per instance. */
  digestHex(): string {
    return bytesToHex(this.state.digest());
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
