// The master hash as the page asks for it: SHA-256 of a file, one slice in memory at a time.
//
// In the web view the hash runs in two module workers, so nothing waits on the page's thread
// while it draws the progress: the one the page starts runs only the rounds, on words that a
// second one it starts itself has read from the file and expanded into each block's message
// schedule (about a third of the compression's work, and independent of the hash so far).
// Where the second cannot start, the first reads and hashes alone. Either way the next reads are already under way while the
// current one is hashed, and each read's buffer is freed as soon as it is used instead of
// whenever the engine collects it.
import {
  HASH_CHUNK_BYTES,
  hashBlobHere,
  type HashOptions,
  type HashReply,
  type HashRequest,
} from "./sha256Core";

export * from "./sha256Core";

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
