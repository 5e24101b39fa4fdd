// The application's one configuration of the PDF library. Parsing and
// drawing instructions run in the library's own worker script, one of the
// embedded files, in a real module worker shared by every document; and every
// document, whoever opens it, is opened with the library's script evaluation
// switched off, so a deck can never ask for code to be built from text.
import * as lib from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.mjs?url";
import warmUpPage from "./pdf-warmup.pdf?inline";
import { ByteRangeReader } from "./byteRanges";
import { COVER_WIDTH, coverScale } from "./covers";

type DocumentSource = Parameters<typeof lib.getDocument>[0];

/** Documents still opening: a worker that cannot start would leave them waiting for ever. */
const opening = new Set<lib.PDFDocumentLoadingTask>();
let workerFailed = false;
let shared: lib.PDFWorker | null = null;
let running: Promise<void> | null = null;

/**
 * The one worker, made on the first open, or ahead by `startPdfEngine`, so
 * that a window that never shows a deck starts none. It is handed to every
 * document rather than set as the library's global port: the library ends a
 * global port's worker with the first document closed, under any other still
 * open. There is deliberately no fallback to parsing on the page's own
 * thread: a worker that cannot start fails the documents instead.
 */
function sharedWorker(): lib.PDFWorker | undefined {
  if (workerFailed) throw new Error("The PDF engine could not start");
  if (shared) return shared;
  if (typeof Worker === "undefined") return undefined;
  const port = new Worker(workerUrl, { type: "module", name: "pdf" });
  // The worker's first message says it runs; an error before it means it never will.
  let started = false;
  running = new Promise<void>((resolve, reject) => {
    port.addEventListener(
      "message",
      () => {
        started = true;
        resolve();
      },
      { once: true },
    );
    port.addEventListener("error", () => {
      if (started) return;
      reject(new Error("The PDF engine could not start"));
      workerFailed = true;
      for (const task of opening) void task.destroy().catch(() => undefined);
    });
  });
  running.catch(() => undefined);
  shared = lib.PDFWorker.fromPort({ port, name: "pdf" }) as lib.PDFWorker;
  return shared;
}

let warming: Promise<void> | null = null;

/**
 * Starts the PDF engine ahead of the first document and runs it once over a
 * one-page deck of its own (a title in an embedded font and a picture): in a
 * fresh page the worker takes a noticeable moment to start, and the engine's
 * first document is read and drawn markedly slower than the next. Answers
 * once that is done, the second time at once. Never raises: a worker that
 * cannot start fails the documents, and a warm-up that fails leaves the
 * engine as it was.
 */
export function startPdfEngine(): Promise<void> {
  warming ??= (async () => {
    try {
      if (!sharedWorker()) return;
      await running;
    } catch {
      return; // Said by the documents that need it.
    }
    try {
      await withFirstPageDrawn({ data: dataUrlBytes(warmUpPage) }, 64, async () => undefined);
    } catch {
      // Only the next document is slower.
    }
  })();
  return warming;
}

/** The bytes of a base64 `data:` address. */
function dataUrlBytes(address: string): Uint8Array {
  const text = atob(address.slice(address.indexOf(",") + 1));
  return Uint8Array.from(text, (c) => c.charCodeAt(0));
}

function withoutEval(src: DocumentSource): Exclude<DocumentSource, string | URL | ArrayBuffer | ArrayBufferView> {
  const params =
    typeof src === "string" || src instanceof URL
      ? { url: src }
      : src instanceof ArrayBuffer || ArrayBuffer.isView(src)
        ? { data: src }
        : { ...(src ?? {}) };
  return {
    // Pictures handed from the worker as pixels, not drawn there on an
    // offscreen canvas: the desktop's web view draws a page with a photo on
    // it some 100 ms sooner this way.
    isOffscreenCanvasSupported: false,
    ...params,
    isEvalSupported: false,
    worker: params.worker ?? sharedWorker(),
  };
}

/** The configured library. */
export const pdfjs: typeof lib = {
  ...lib,
  getDocument(src?: DocumentSource) {
    const task = lib.getDocument(withoutEval(src));
    opening.add(task);
    const settled = () => opening.delete(task);
    task.promise.then(settled, settled);
    return task;
  },
};

/** A document being opened; destroy() stops it, or closes it once open. */
export interface DeckOpening {
  promise: Promise<lib.PDFDocumentProxy>;
  destroy(): Promise<void>;
}

/**
 * The deck's last bytes, read before anything else: with them come the
 * file's size, its cross-reference table and, from most writers, its page
 * list, so the library finds them without a round trip each.
 */
export const FIRST_READ_BYTES = 1024 * 1024;

/**
 * The library reads a file in chunks of this size. Checking the last page
 * reads one chunk for each object of a flat page list, a few hundred bytes
 * each: the smaller the chunk, the less is read for them. Larger parts (a
 * page's pictures) span many chunks, read together in one range.
 */
export const RANGE_CHUNK_BYTES = 8 * 1024;

/** The library's reads, answered by a reader that sends the reads of one turn together. */
class GatheredRanges extends lib.PDFDataRangeTransport {
  constructor(
    length: number,
    private readonly reader: ByteRangeReader,
    private readonly failed: (error: unknown) => void,
  ) {
    super(length, null);
  }

  override requestDataRange(begin: number, end: number): void {
    this.reader.read(begin, end).then((bytes) => this.onDataRange(begin, bytes), this.failed);
  }

  override abort(): void {
    this.reader.abort();
  }
}

/**
 * Opens the deck at `url` by byte ranges alone: only the parts each page
 * needs are read, as it comes near. At an HTTP address the reads go through
 * a reader that gathers them: the library checks a deck's last page by
 * asking for every object of a flat page list, and one round trip each cost
 * a large deck most of its first page. A read that fails closes the
 * document, since the library has no way to be told.
 */
export function openDeck(url: string): DeckOpening {
  if (!/^https?:/i.test(url)) {
    const task = pdfjs.getDocument({ url, disableStream: true, disableAutoFetch: true });
    return { promise: task.promise, destroy: () => task.destroy() };
  }
  // The worker starts while the end of the file is read.
  sharedWorker();
  const reader = new ByteRangeReader(url);
  let task: lib.PDFDocumentLoadingTask | null = null;
  let stopped = false;
  let fail: (error: unknown) => void = () => undefined;
  const failure = new Promise<never>((_, reject) => (fail = reject));
  failure.catch(() => undefined);
  const failed = (error: unknown) => {
    // Reads the closing document stopped are no failure.
    if (stopped || (error instanceof DOMException && error.name === "AbortError")) return;
    fail(error);
    void task?.destroy().catch(() => undefined);
  };
  const open = async () => {
    const end = await reader.readEnd(FIRST_READ_BYTES);
    if (stopped) throw new Error("Loading aborted");
    task =
      "whole" in end
        ? pdfjs.getDocument({ data: end.whole })
        : pdfjs.getDocument({
            range: new GatheredRanges(end.size, reader, failed),
            rangeChunkSize: RANGE_CHUNK_BYTES,
            disableStream: true,
            disableAutoFetch: true,
          });
    return task.promise;
  };
  return {
    promise: Promise.race([open(), failure]),
    destroy: async () => {
      stopped = true;
      reader.abort();
      await task?.destroy();
    },
  };
}

/**
 * Opens a document, draws its page 1 `width` pixels wide on white, hands the
 * canvas to `use`, then gives the bitmap back and closes the document.
 */
async function withFirstPageDrawn<T>(
  src: DocumentSource,
  width: number,
  use: (canvas: HTMLCanvasElement) => Promise<T>,
): Promise<T> {
  const task = pdfjs.getDocument(src);
  try {
    const doc = await task.promise;
    const page = await doc.getPage(1);
    const viewport = page.getViewport({ scale: coverScale(page.getViewport({ scale: 1 }).width, width) });
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    try {
      const context = canvas.getContext("2d");
      if (!context) throw new Error("This machine cannot render a deck cover");
      // Decks are transparent; a cover on a card is white.
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      await page.render({ canvasContext: context, viewport }).promise;
      return await use(canvas);
    } finally {
      // Give the bitmap back now rather than whenever the canvas is collected.
      canvas.width = 0;
      canvas.height = 0;
    }
  } finally {
    void task.destroy().catch(() => undefined);
  }
}

/**
 * Draws page 1 of the PDF at `url`, `width` pixels wide on white, and answers
 * the address of a JPEG of it. The caller owns the address and revokes it
 * when the cover goes away.
 */
export function renderDeckCover(url: string, width: number = COVER_WIDTH): Promise<string> {
  // Page 1 is all a cover needs: only the parts of the file it uses are read, never the whole deck.
  return withFirstPageDrawn({ url, disableAutoFetch: true, disableStream: true }, width, async (canvas) => {
    const image = await new Promise<Blob | null>((done) => canvas.toBlob(done, "image/jpeg", 0.85));
    if (!image) throw new Error("Could not encode the deck cover");
    return URL.createObjectURL(image);
  });
}
