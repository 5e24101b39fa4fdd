import type * as lib from "pdfjs-dist";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

/** What the real library was asked, and the document it answers with. */
const real = vi.hoisted(() => ({
  calls: [] as unknown[],
  page: { width: 640, height: 360 },
  failure: null as Error | null,
  destroyed: 0,
  renders: [] as Array<{ width: number; height: number; filledFirst: boolean }>,
  GlobalWorkerOptions: { workerPort: null as unknown, workerSrc: "" },
}));

vi.mock("pdfjs-dist/build/pdf.worker.mjs?url", () => ({ default: "/assets/pdf.worker-abc.mjs" }));
vi.mock("pdfjs-dist", () => ({
  GlobalWorkerOptions: real.GlobalWorkerOptions,
  PDFWorker: {
    fromPort: (params: { port: unknown }) => ({ port: params.port }),
  },
  version: "4.10.38",
  PDFDataRangeTransport: class {
    received: Array<[number, number[]]> = [];
    constructor(
      readonly length: number,
      readonly initialData: unknown,
    ) {}
    onDataRange(begin: number, chunk: Uint8Array) {
      this.received.push([begin, Array.from(chunk)]);
    }
  },
  getDocument(src: unknown) {
    real.calls.push(src);
    const promise = real.failure
      ? Promise.reject(real.failure)
      : Promise.resolve({
          numPages: 1,
          getPage: async () => ({
            getViewport: ({ scale }: { scale: number }) => ({
              width: real.page.width * scale,
              height: real.page.height * scale,
            }),
            render: ({ canvasContext, viewport }: { canvasContext: { filled: boolean }; viewport: { width: number; height: number } }) => {
              real.renders.push({ width: viewport.width, height: viewport.height, filledFirst: canvasContext.filled });
              return { promise: Promise.resolve() };
            },
          }),
        });
    promise.catch(() => undefined);
    return {
      promise,
      destroy: async () => {
        real.destroyed += 1;
      },
    };
  },
}));

class FakeWorker extends EventTarget {
  static made: FakeWorker[] = [];
  constructor(
    readonly url: string,
    readonly options: WorkerOptions,
  ) {
    super();
    FakeWorker.made.push(this);
  }
}

let context: { filled: boolean; fillStyle: string; fillRect(): void } | null;
let encoded: { type?: string; quality?: unknown; blob: Blob | null };

async function loadModule() {
  vi.resetModules();
  return import("../../src/lib/pdf");
}

beforeEach(() => {
  real.calls = [];
  real.page = { width: 640, height: 360 };
  real.failure = null;
  real.destroyed = 0;
  real.renders = [];
  real.GlobalWorkerOptions.workerPort = null;
  FakeWorker.made = [];
  vi.stubGlobal("Worker", FakeWorker);
  context = {
    filled: false,
    fillStyle: "",
    fillRect() {
      this.filled = this.fillStyle === "#ffffff";
    },
  };
  encoded = { blob: new Blob(["jpeg"], { type: "image/jpeg" }) };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () => context as unknown as CanvasRenderingContext2D,
  );
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation(function (callback, type, quality) {
    encoded.type = type;
    encoded.quality = quality;
    callback(encoded.blob);
  });
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:cover-1");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A file of `size` bytes behind an HTTP address that answers one range, or refuses with `status`. */
function rangeServer(size: number, status = 206) {
  const server = { asked: [] as string[], status };
  vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
    const range = new Headers(init.headers).get("Range") ?? "";
    server.asked.push(range);
    if (server.status !== 206) return new Response("gone", { status: server.status });
    const m = /^bytes=(\d*)-(\d+)$/.exec(range)!;
    const [first, last] = m[1] === "" ? [Math.max(0, size - Number(m[2])), size - 1] : [Number(m[1]), Number(m[2])];
    const body = Uint8Array.from({ length: last - first + 1 }, (_, i) => (first + i) & 0xff);
    return new Response(body, { status: 206, headers: { "Content-Range": `bytes ${first}-${last}/${size}` } });
  });
  return server;
}

const tick = () => new Promise((done) => setTimeout(done, 0));

describe("openDeck", () => {
  it("opens a deck at an HTTP address by the ranges of a reader: the file's end first, then what the library asks", async () => {
    const { openDeck, FIRST_READ_BYTES, RANGE_CHUNK_BYTES } = await loadModule();
    const size = 5 * FIRST_READ_BYTES;
    const { asked } = rangeServer(size);
    await openDeck("http://127.0.0.1:4000/t/deck.pdf").promise;
    expect(asked).toEqual([`bytes=-${FIRST_READ_BYTES}`]);
    const src = real.calls[0] as { range: InstanceType<typeof lib.PDFDataRangeTransport> & { received: unknown[] } };
    expect(src).toEqual({
      range: expect.objectContaining({ length: size, initialData: null }),
      rangeChunkSize: RANGE_CHUNK_BYTES,
      disableStream: true,
      disableAutoFetch: true,
      isOffscreenCanvasSupported: false,
      isEvalSupported: false,
      worker: expect.anything(),
    });

    // Asked in one turn, the two go out together; the end of the file is already here.
    src.range.requestDataRange(0, 4);
    src.range.requestDataRange(size - 2, size);
    await tick();
    await tick();
    expect(asked).toEqual([`bytes=-${FIRST_READ_BYTES}`, "bytes=0-3"]);
    expect(src.range.received).toEqual(
      expect.arrayContaining([
        [0, [0, 1, 2, 3]],
        [size - 2, [(size - 2) & 0xff, (size - 1) & 0xff]],
      ]),
    );
  });

  it("closes the document when a read fails after it opened: the library has no way to be told", async () => {
    const { openDeck } = await loadModule();
    const server = rangeServer(4_000_000);
    await openDeck("http://127.0.0.1:4000/t/deck.pdf").promise;
    const src = real.calls[0] as { range: InstanceType<typeof lib.PDFDataRangeTransport> };
    server.status = 404;
    src.range.requestDataRange(0, 8192);
    await tick();
    await tick();
    expect(real.destroyed).toBe(1);
  });

  it("fails the opening with the reason when the deck cannot be read", async () => {
    const { openDeck } = await loadModule();
    rangeServer(100, 404);
    await expect(openDeck("http://127.0.0.1:4000/t/gone.pdf").promise).rejects.toThrow("HTTP 404");
    expect(real.calls).toEqual([]);
  });

  it("leaves an address of the page's own (a blob of the browser build) to the library, by ranges alone", async () => {
    const { openDeck } = await loadModule();
    await openDeck("blob:app://localhost/1234").promise;
    expect(real.calls).toEqual([
      {
        url: "blob:app://localhost/1234",
        disableStream: true,
        disableAutoFetch: true,
        isOffscreenCanvasSupported: false,
        isEvalSupported: false,
        worker: expect.anything(),
      },
    ]);
  });
});

describe("the configured PDF library", () => {
  it("opens every document with script evaluation off, whatever the caller asked, and pictures as pixels", async () => {
    const { pdfjs } = await loadModule();
    const bytes = new Uint8Array([37, 80, 68, 70]);
    pdfjs.getDocument("https://example.test/a.pdf");
    pdfjs.getDocument(new URL("https://example.test/b.pdf"));
    pdfjs.getDocument(bytes);
    pdfjs.getDocument({ url: "https://example.test/c.pdf", isEvalSupported: true });
    const fixed = { isEvalSupported: false, isOffscreenCanvasSupported: false, worker: expect.anything() };
    expect(real.calls).toEqual([
      { url: "https://example.test/a.pdf", ...fixed },
      { url: new URL("https://example.test/b.pdf"), ...fixed },
      { data: bytes, ...fixed },
      { url: "https://example.test/c.pdf", ...fixed },
    ]);
  });

  it("starts one module worker on the library's own script at the first open and hands it to every document", async () => {
    const { pdfjs } = await loadModule();
    expect(FakeWorker.made).toHaveLength(0);
    pdfjs.getDocument("https://example.test/a.pdf");
    pdfjs.getDocument("https://example.test/b.pdf");
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0]!.url).toBe("/assets/pdf.worker-abc.mjs");
    expect(FakeWorker.made[0]!.options.type).toBe("module");
    const [a, b] = real.calls as Array<{ worker: { port: unknown } }>;
    expect(a!.worker.port).toBe(FakeWorker.made[0]);
    expect(b!.worker).toBe(a!.worker);
    // Not the library's global port, whose worker the first document closed would end.
    expect(real.GlobalWorkerOptions.workerPort).toBeNull();
  });

  it("fails the documents still opening when the worker cannot start, and every later one, rather than parse on the page", async () => {
    const { pdfjs } = await loadModule();
    pdfjs.getDocument("https://example.test/a.pdf");
    const worker = FakeWorker.made[0]!;
    worker.dispatchEvent(new Event("error"));
    expect(real.destroyed).toBe(1);
    expect(() => pdfjs.getDocument("https://example.test/b.pdf")).toThrow("The PDF engine could not start");
  });

  it("starts the worker ahead when asked and, once it runs, draws a page of its own on it before answering, once", async () => {
    const { pdfjs, startPdfEngine } = await loadModule();
    let ready = false;
    const started = startPdfEngine().then(() => (ready = true));
    expect(FakeWorker.made).toHaveLength(1);
    await tick();
    expect(ready).toBe(false);
    expect(real.calls).toEqual([]);
    FakeWorker.made[0]!.dispatchEvent(new MessageEvent("message", { data: { action: "ready" } }));
    await started;
    // A one-page PDF of its own, opened like any other document, drawn small, closed.
    const warmUp = real.calls[0] as { data: Uint8Array; worker: { port: unknown } };
    expect(new TextDecoder().decode(warmUp.data.subarray(0, 5))).toBe("%PDF-");
    expect(warmUp).toMatchObject({ isEvalSupported: false, isOffscreenCanvasSupported: false });
    expect(warmUp.worker.port).toBe(FakeWorker.made[0]);
    expect(real.renders).toEqual([{ width: 64, height: 36, filledFirst: true }]);
    expect(real.destroyed).toBe(1);

    await startPdfEngine();
    pdfjs.getDocument("https://example.test/a.pdf");
    expect(FakeWorker.made).toHaveLength(1);
    expect(real.calls).toHaveLength(2);
    expect((real.calls[1] as { worker: unknown }).worker).toBe(warmUp.worker);
  });

  it("answers a start asked ahead without raising when the worker cannot start, or its own page cannot be drawn", async () => {
    const { pdfjs, startPdfEngine } = await loadModule();
    const started = startPdfEngine();
    FakeWorker.made[0]!.dispatchEvent(new Event("error"));
    await expect(started).resolves.toBeUndefined();
    expect(real.calls).toEqual([]);
    expect(() => pdfjs.getDocument("https://example.test/a.pdf")).toThrow("The PDF engine could not start");

    const again = await loadModule();
    real.failure = new Error("Invalid PDF structure.");
    const warming = again.startPdfEngine();
    FakeWorker.made[1]!.dispatchEvent(new MessageEvent("message", { data: { action: "ready" } }));
    await expect(warming).resolves.toBeUndefined();
  });

  it("keeps the worker after an error it reports once it runs", async () => {
    const { pdfjs } = await loadModule();
    pdfjs.getDocument("https://example.test/a.pdf");
    const worker = FakeWorker.made[0]!;
    worker.dispatchEvent(new MessageEvent("message", { data: { action: "ready" } }));
    worker.dispatchEvent(new Event("error"));
    expect(() => pdfjs.getDocument("https://example.test/b.pdf")).not.toThrow();
  });
});

describe("renderDeckCover", () => {
  it("draws page 1 at the cover width on white and answers a JPEG at quality 0.85", async () => {
    const { renderDeckCover } = await loadModule();
    await expect(renderDeckCover("http://127.0.0.1:1/t/deck.pdf")).resolves.toBe("blob:cover-1");
    expect(real.renders).toEqual([{ width: 1280, height: 720, filledFirst: true }]);
    expect(encoded).toMatchObject({ type: "image/jpeg", quality: 0.85 });
    expect(real.calls).toEqual([
      {
        url: "http://127.0.0.1:1/t/deck.pdf",
        disableAutoFetch: true,
        disableStream: true,
        isOffscreenCanvasSupported: false,
        isEvalSupported: false,
        worker: expect.anything(),
      },
    ]);
    expect(real.destroyed).toBe(1);
  });

  it("draws a page without a usable width at scale 1", async () => {
    const { renderDeckCover } = await loadModule();
    real.page = { width: 0, height: 300 };
    await renderDeckCover("deck.pdf");
    expect(real.renders[0]).toMatchObject({ width: 0, height: 300 });
  });

  it("fails with its sentences, or the library's own error, and closes the document every time", async () => {
    const { renderDeckCover } = await loadModule();
    context = null;
    await expect(renderDeckCover("deck.pdf")).rejects.toThrow("This machine cannot render a deck cover");
    context = { filled: false, fillStyle: "", fillRect() {} };
    encoded.blob = null;
    await expect(renderDeckCover("deck.pdf")).rejects.toThrow("Could not encode the deck cover");
    real.failure = new Error("Invalid PDF structure.");
    await expect(renderDeckCover("deck.pdf")).rejects.toThrow("Invalid PDF structure.");
    expect(real.destroyed).toBe(3);
  });
});
