// The master hash as the page asks for it: SHA-256 of a file, one slice in memory at a time.
//
// In the web view the hash runs in two module workers, so nothing waits on the page's thread
// while it draws the progress: one reads the file and expands each block's message schedule
// (about a third of the compression's work, and independent of the hash so far), the other
// runs only the rounds on the words it is handed. Where a second worker cannot start, one
// worker reads and hashes alone. Either way the next reads are already under way while the
// current one is hashed, and each read's buffer is freed as soon as it is used instead of
// whenever the engine collects it.
import {
  HASH_CHUNK_BYTES,
  hashBlobHere,
  type HashOptions,
  type HashReply,
  type HashRequest,
  type ScheduleRequest,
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

function startScheduleWorker(): Worker | null {
  if (typeof MessageChannel === "undefined") return null;
  try {
    return new Worker(new URL("./sha256Schedule.worker.ts", import.meta.url), { type: "module", name: "sha256-schedule" });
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
  const scheduler = startScheduleWorker();
  return new Promise<string>((resolve, reject) => {
    let heard = false;
    let settled = false;
    const finish = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      worker.terminate();
      scheduler?.terminate();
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
    const failed = (event: ErrorEvent) => {
      event.preventDefault();
      clearTimeout(silence);
      if (!heard) here();
      else finish(() => reject(new Error(event.message || "The file could not be hashed")));
    };
    worker.onerror = failed;
    if (!scheduler) {
      worker.postMessage({ blob, chunkBytes: chunk } satisfies HashRequest);
      return;
    }
    scheduler.onerror = failed;
    // Its only word to the page: the request did not arrive whole, so it cannot tell the hash worker.
    scheduler.onmessage = () => {
      clearTimeout(silence);
      here();
    };
    const { port1, port2 } = new MessageChannel();
    scheduler.postMessage({ blob, chunkBytes: chunk, port: port1 } satisfies ScheduleRequest, [port1]);
    worker.postMessage({ blob, chunkBytes: chunk, port: port2 } satisfies HashRequest, [port2]);
  });
}
