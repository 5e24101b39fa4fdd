// A page for the upload benchmark only: the costs inside the master hash,
// taken apart in the web view itself (the compression on bytes already in
// memory, the studio's own and the audited library's beside it; reading the
// chosen file without hashing it; the hash on the page's own thread; the whole
// hash as the studio runs it), so a slow figure names its cause. Built into
// the automation shell's interface only (KELVOR_AUTOMATION=1), never into a
// release.
import { sha256 } from "@noble/hashes/sha2.js";
import "../src/styles.css";
import { HASH_CHUNK_BYTES, Sha256, hashBlobHere, sha256OfBlob } from "../src/features/studio/sha256";

export type HashTask =
  | { kind: "loop" }
  | { kind: "compress"; mb: number; library?: boolean }
  | { kind: "read-slices"; chunk?: number }
  | { kind: "one-at-a-time" }
  | { kind: "here" }
  | { kind: "read-stream" }
  | { kind: "read-byob" }
  | { kind: "hash"; shown?: boolean; glide?: Glide }
  | { kind: "put"; url: string; via: PutVia };

/** How the bar's fill follows the reports: as the studio draws it (its scale glides), its width
 *  gliding, or its width stepping to each report. */
type Glide = "scale" | "scale on a layer of its own" | "scale in 3 steps" | "width" | "none";

type PutVia = "xhr with progress" | "xhr with progress drawn" | "xhr" | "fetch";

export interface HashOutcome {
  ms: number;
  bytes: number;
  note?: string;
  error?: string;
}

/** What the benchmark drives through WebDriver: start a task, poll its outcome. */
export interface HashProbe {
  start(task: HashTask): void;
  outcome: HashOutcome | null;
}

declare global {
  interface Window {
    __hashProbe: HashProbe;
  }
}

const file = (): File => {
  const chosen = (document.getElementById("master") as HTMLInputElement).files?.[0];
  if (!chosen) throw new Error("no file chosen");
  return chosen;
};

/** A tight integer loop: milliseconds in the tens when the JIT runs, seconds in the interpreter. */
function loop(): HashOutcome {
  const t = performance.now();
  let acc = 0;
  for (let i = 0; i < 200_000_000; i += 1) acc = (acc + ((i * 2654435761) >>> 7)) | 0;
  return { ms: performance.now() - t, bytes: 0, note: String(acc) };
}

/** The compression alone on bytes in memory: the studio's own, or the audited library's beside it. */
function compress(mb: number, library: boolean): HashOutcome {
  const block = new Uint8Array(16 * 1024 * 1024);
  crypto.getRandomValues(block.subarray(0, 65536));
  for (let at = 65536; at < block.length; at += 65536) block.copyWithin(at, 0, 65536);
  const h = library ? sha256.create() : new Sha256();
  h.update(block); // warm-up, not counted
  const rounds = Math.max(1, Math.round(mb / 16));
  const t = performance.now();
  for (let i = 0; i < rounds; i += 1) h.update(block);
  return { ms: performance.now() - t, bytes: rounds * block.length };
}

async function readSlices(blob: Blob, chunk = HASH_CHUNK_BYTES): Promise<HashOutcome> {
  const t = performance.now();
  let sum = 0;
  for (let at = 0; at < blob.size; at += chunk) {
    const bytes = new Uint8Array(await blob.slice(at, at + chunk).arrayBuffer());
    sum = (sum + bytes[0]!) | 0;
  }
  return { ms: performance.now() - t, bytes: blob.size, note: String(sum) };
}

/** The hash as it was first written: one slice read, then hashed, then the next read. */
async function oneAtATime(blob: Blob): Promise<HashOutcome> {
  const t = performance.now();
  const h = new Sha256();
  for (let at = 0; at < blob.size; at += HASH_CHUNK_BYTES) {
    h.update(new Uint8Array(await blob.slice(at, at + HASH_CHUNK_BYTES).arrayBuffer()));
  }
  return { ms: performance.now() - t, bytes: blob.size, note: h.digestHex() };
}

async function readStream(blob: Blob): Promise<HashOutcome> {
  const t = performance.now();
  const reader = blob.stream().getReader();
  let bytes = 0;
  let chunks = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.length;
    chunks += 1;
  }
  return { ms: performance.now() - t, bytes, note: `${chunks} chunks, about ${Math.round(bytes / Math.max(1, chunks))} bytes each` };
}

async function readByob(blob: Blob): Promise<HashOutcome> {
  let reader: ReadableStreamBYOBReader;
  try {
    reader = blob.stream().getReader({ mode: "byob" });
  } catch (e) {
    return { ms: 0, bytes: 0, error: `no BYOB reader: ${String(e)}` };
  }
  const t = performance.now();
  let buffer = new ArrayBuffer(HASH_CHUNK_BYTES);
  let bytes = 0;
  let reads = 0;
  for (;;) {
    const { done, value } = await reader.read(new Uint8Array(buffer));
    if (done || !value) break;
    bytes += value.length;
    reads += 1;
    buffer = value.buffer as ArrayBuffer;
  }
  return { ms: performance.now() - t, bytes, note: `${reads} reads, about ${Math.round(bytes / Math.max(1, reads))} bytes each` };
}

/** One PUT of the chosen file to an upload address, as the studio sends it or without its progress events. */
function put(url: string, via: PutVia): Promise<HashOutcome> {
  const blob = file();
  const t = performance.now();
  const done = (status: number, events: number) => {
    if (status < 200 || status > 299) throw new Error(`storage answered ${status}`);
    return { ms: performance.now() - t, bytes: blob.size, note: via.startsWith("xhr with") ? `${events} progress events` : "" };
  };
  if (via === "fetch") {
    return fetch(url, { method: "PUT", body: blob, headers: { "content-type": "application/octet-stream" } }).then((r) =>
      done(r.status, 0),
    );
  }
  return new Promise((resolve, reject) => {
    let events = 0;
    const xhr = new XMLHttpRequest();
    xhr.open("PUT", url, true);
    xhr.setRequestHeader("content-type", "application/octet-stream");
    const line = document.getElementById("progress")!;
    const bar = document.querySelector<HTMLElement>(".upload > div")!;
    line.parentElement!.hidden = via !== "xhr with progress drawn";
    let last = -1;
    if (via.startsWith("xhr with")) {
      xhr.upload.onprogress = (event) => {
        events += 1;
        const percent = Math.round((event.loaded * 100) / event.total);
        if (via !== "xhr with progress drawn" || percent === last) return;
        last = percent;
        line.textContent = `Uploading ${percent}%`;
        bar.style.transform = `scaleX(${percent / 100})`;
      };
    }
    xhr.onload = () => {
      try {
        resolve(done(xhr.status, events));
      } catch (e) {
        reject(e);
      }
    };
    xhr.onerror = () => reject(new Error("the PUT failed"));
    xhr.send(blob);
  });
}

async function run(task: HashTask): Promise<HashOutcome> {
  switch (task.kind) {
    case "loop":
      return loop();
    case "compress":
      return compress(task.mb, task.library ?? false);
    case "read-slices":
      return readSlices(file(), task.chunk);
    case "one-at-a-time":
      return oneAtATime(file());
    case "here": {
      const t = performance.now();
      const digest = await hashBlobHere(file(), HASH_CHUNK_BYTES);
      return { ms: performance.now() - t, bytes: file().size, note: digest };
    }
    case "put":
      return put(task.url, task.via);
    case "read-stream":
      return readStream(file());
    case "read-byob":
      return readByob(file());
    case "hash": {
      const t = performance.now();
      // Optionally the studio's own progress line and bar, drawn as the hash moves.
      const line = document.getElementById("progress")!;
      const bar = document.querySelector<HTMLElement>(".upload > div")!;
      line.parentElement!.hidden = !task.shown;
      const glide = task.glide ?? "scale";
      if (glide === "scale on a layer of its own") bar.style.willChange = "transform";
      if (glide === "scale in 3 steps") bar.style.transition = "transform 0.14s steps(3, end)";
      const scaled = glide.startsWith("scale");
      if (!scaled) {
        // The fill drawn by its width instead.
        Object.assign(bar.style, { transform: "none", width: "0%" });
        bar.style.transition = glide === "width" ? "width 0.14s linear" : "none";
      }
      const draw = (percent: number) => {
        if (scaled) bar.style.transform = `scaleX(${percent / 100})`;
        else bar.style.width = `${percent}%`;
      };
      const size = file().size;
      // Whether the hash really ran in its worker, not on this thread after the worker failed.
      let workerSpoke = false;
      const PageWorker = window.Worker;
      window.Worker = class extends PageWorker {
        constructor(url: string | URL, options?: WorkerOptions) {
          super(url, options);
          this.addEventListener("message", () => (workerSpoke = true));
        }
      };
      const digest = await sha256OfBlob(file(), {
        onProgress: task.shown
          ? (hashed) => {
              const percent = size > 0 ? Math.round((hashed * 100) / size) : 100;
              line.textContent = `Reading the file… ${percent}%`;
              draw(percent);
            }
          : undefined,
      }).finally(() => (window.Worker = PageWorker));
      return { ms: performance.now() - t, bytes: size, note: `${digest}, ${workerSpoke ? "in its worker" : "NOT in a worker"}` };
    }
  }
}

const probe: HashProbe = {
  outcome: null,
  start(task) {
    probe.outcome = null;
    // A timer first, so the WebDriver call that started it answers at once.
    setTimeout(() => {
      run(task).then(
        (outcome) => (probe.outcome = outcome),
        (e: unknown) => (probe.outcome = { ms: 0, bytes: 0, error: String(e) }),
      );
    }, 0);
  },
};
window.__hashProbe = probe;
