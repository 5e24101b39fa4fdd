// The upload pipeline over a fake console (fetch) and a fake storage (XMLHttpRequest).
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiClient } from "../../../src/api";
import { mediaTypeOf } from "../../../src/features/studio/probe";
import { uploadArtifact, type UploadProgress } from "../../../src/features/studio/upload";
import { uploadedNotice } from "../../../src/features/studio/uploadWords";
import { BASE, fakeFetch, json, memoryTokens } from "../../api/fakes";

vi.mock("../../../src/features/studio/pdfPages", () => ({ pdfPageCount: vi.fn(async () => 12) }));

/** What storage does with one PUT, step by step, driven by the test. */
type Storage = (xhr: FakeXhr) => void;

class FakeXhr {
  static storage: Storage = (xhr) => xhr.answer(200, "");
  static made: FakeXhr[] = [];
  method = "";
  url = "";
  async = false;
  headers: Record<string, string> = {};
  body: unknown;
  status = 0;
  responseText = "";
  timeout = 0;
  upload: { onprogress: ((e: ProgressEvent) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  constructor() {
    FakeXhr.made.push(this);
  }
  open(method: string, url: string, async: boolean) {
    this.method = method;
    this.url = url;
    this.async = async;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name.toLowerCase()] = value;
  }
  send(body: unknown) {
    this.body = body;
    queueMicrotask(() => FakeXhr.storage(this));
  }
  abort() {
    this.onabort?.();
  }
  progress(loaded: number, total: number, lengthComputable = true) {
    this.upload.onprogress?.({ loaded, total, lengthComputable } as ProgressEvent);
  }
  answer(status: number, body: string) {
    this.status = status;
    this.responseText = body;
    this.onload?.();
  }
}

const ITEM = "item00000000000000001";
const VERSION = "vers00000000000000001";

function consoleServer(opts: { presign?: (body: Record<string, unknown>) => Response } = {}) {
  return fakeFetch((req) => {
    const body = req.body ? (JSON.parse(req.body) as Record<string, unknown>) : {};
    if (req.path === "/api/artifacts/upload") {
      return (
        opts.presign?.(body) ??
        json(200, { artifactId: "art1", storageKey: "k", uploadUrl: "http://console.test/media/upload/t1" })
      );
    }
    if (req.path === "/api/artifacts/art1/commit") return json(200, { id: "art1", status: "processing" });
    return json(404, { error: "Not found." });
  });
}

function client() {
  return new ApiClient(BASE, memoryTokens({ accessToken: "a", refreshToken: "r" }).store);
}

async function failureOf(p: Promise<unknown>): Promise<string> {
  return p.then(
    () => {
      throw new Error("expected a failure");
    },
    (e: unknown) => (e instanceof Error ? e.message : String(e)),
  );
}

const bytes = (n: number) => new Uint8Array(n).map((_, i) => i % 251);

beforeEach(() => {
  // jsdom plays no media: every video here is one the web view cannot read, so its probe
  // fails and the upload goes on without measurements.
  const create = document.createElement.bind(document);
  vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) => {
    const element = create(tag, options);
    if (element instanceof HTMLVideoElement) {
      element.load = () => {};
      queueMicrotask(() => element.onerror?.(new Event("error")));
    }
    return element;
  });
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:test", revokeObjectURL: () => {} }));
  FakeXhr.made = [];
  FakeXhr.storage = (xhr) => xhr.answer(200, "");
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("uploadArtifact", () => {
  it("reads, hashes, presigns, sends and commits in that order, with progress in whole percents", async () => {
    const data = bytes(3 * 1024 * 1024 + 5);
    const file = new File([data], "Q3 deck.pdf", { type: "application/pdf" });
    const net = consoleServer();
    FakeXhr.storage = (xhr) => {
      xhr.progress(0, data.length);
      xhr.progress(1000, data.length, false); // no computable length: ignored
      xhr.progress(10, data.length); // still 0%: not reported again
      xhr.progress(data.length / 2, data.length);
      xhr.progress(data.length, data.length);
      xhr.answer(200, "");
    };
    const seen: UploadProgress[] = [];
    const result = await uploadArtifact(client(), {
      itemId: ITEM,
      versionId: VERSION,
      file,
      onProgress: (p) => seen.push(p),
    });

    expect(result).toEqual({
      artifactId: "art1",
      measurements: { durationMs: null, width: null, height: null, pageCount: 12 },
      mediaType: "application/pdf",
    });
    const presign = JSON.parse(net.to("/api/artifacts/upload")[0].body!);
    expect(presign).toEqual({
      itemId: ITEM,
      versionId: VERSION,
      role: "source",
      filename: "Q3 deck.pdf",
      mime: "application/pdf",
      sizeBytes: data.length,
      checksumSha256: createHash("sha256").update(data).digest("hex"),
    });
    // The PUT goes to the signed address with the presigned type and no credentials of ours.
    const [xhr] = FakeXhr.made;
    expect(xhr.method).toBe("PUT");
    expect(xhr.url).toBe("http://console.test/media/upload/t1");
    expect(xhr.async).toBe(true);
    expect(xhr.headers).toEqual({ "content-type": "application/pdf" });
    expect(xhr.body).toBe(file);
    expect(xhr.timeout).toBe(0);
    expect(JSON.parse(net.to("/api/artifacts/art1/commit")[0].body!)).toEqual({
      durationMs: null,
      width: null,
      height: null,
      pageCount: 12,
    });
    expect(net.seen.map((r) => r.path)).toEqual(["/api/artifacts/upload", "/api/artifacts/art1/commit"]);

    const total = data.length;
    expect(seen).toEqual([
      { phase: "reading", percent: 0, loaded: 0, total },
      { phase: "reading", percent: 0, loaded: 0, total }, // the hash starts
      { phase: "reading", percent: 100, loaded: total, total }, // one 8 MiB slice holds it all
      { phase: "sending", percent: 0, loaded: 0, total },
      { phase: "sending", percent: 50, loaded: total / 2, total },
      { phase: "sending", percent: 100, loaded: total, total },
    ]);
  });

  it("commits four nulls for a file with no kind, and sends it as octet-stream", async () => {
    const net = consoleServer();
    await uploadArtifact(client(), { itemId: ITEM, versionId: VERSION, file: new File([bytes(10)], "notes.bin") });
    expect(JSON.parse(net.to("/api/artifacts/upload")[0].body!).mime).toBe("application/octet-stream");
    expect(FakeXhr.made[0].headers["content-type"]).toBe("application/octet-stream");
    expect(JSON.parse(net.to("/api/artifacts/art1/commit")[0].body!)).toEqual({
      durationMs: null,
      width: null,
      height: null,
      pageCount: null,
    });
  });

  // name, the file's own type, its first bytes → the type it is measured and sent as
  it.each([
    ["Quarterly review", "", "%PDF-1.7\n%âãÏÓ", "application/pdf"],
    ["harbour clip", "", "\0\0\0\x20ftypisom\0\0\x02\0isomavc1", "video/mp4"],
    ["menu still", "", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", "image/png"],
    // Its own type, or a name that says what it is, is never second-guessed.
    ["Quarterly review", "application/x-custom", "%PDF-1.7", "application/x-custom"],
    ["Quarterly review.mp4", "", "%PDF-1.7", ""],
    ["meeting notes", "", "Notes for Tuesday", ""],
    ["empty", "", "", ""],
  ])("takes %j (type %j) beginning %j for %j", async (name, type, head, expected) => {
    const file = new File([Uint8Array.from(head, (c) => c.charCodeAt(0) & 0xff)], name, { type });
    expect(await mediaTypeOf(file)).toBe(expected);
  });

  it("sends a PDF saved without an extension or a type as a PDF", async () => {
    const net = consoleServer();
    const file = new File(["%PDF-1.7\n12 pages"], "Quarterly review");
    const result = await uploadArtifact(client(), { itemId: ITEM, versionId: VERSION, file });
    expect(result.mediaType).toBe("application/pdf");
    expect(JSON.parse(net.to("/api/artifacts/upload")[0].body!).mime).toBe("application/pdf");
    expect(FakeXhr.made[0].headers["content-type"]).toBe("application/pdf");
    expect(FakeXhr.made[0].body).toBe(file);
    expect(uploadedNotice("deck", { name: file.name, type: result.mediaType }, result.measurements)).toBe(
      "Uploaded as a deck. Nothing needs converting: this file is already what a rep reads, so it is in the library now.",
    );
  });

  it("refuses a file without a name in words, before reading it, and sends nothing", async () => {
    const net = consoleServer();
    const seen: UploadProgress[] = [];
    const file = new File([bytes(100)], "");
    expect(
      await failureOf(uploadArtifact(client(), { itemId: ITEM, versionId: VERSION, file, onProgress: (p) => seen.push(p) })),
    ).toBe("This file has no name. Give it one that ends in its usual extension (.mp4, .png, .pdf) and upload it again.");
    expect(net.seen).toHaveLength(0);
    expect(seen).toEqual([]);
    expect(FakeXhr.made).toHaveLength(0);
  });

  it("stops at a refused presign with the server's sentence and sends nothing to storage", async () => {
    const net = consoleServer({
      presign: () => json(400, { error: "Invalid request.", details: [{ path: "sizeBytes", message: "sizeBytes must be at least 1" }] }),
    });
    const seen: UploadProgress[] = [];
    const message = await failureOf(
      uploadArtifact(client(), {
        itemId: ITEM,
        versionId: VERSION,
        file: new File([], "empty.mp4", { type: "video/mp4" }),
        onProgress: (p) => seen.push(p),
      }),
    );
    expect(message).toBe("sizeBytes must be at least 1");
    expect(FakeXhr.made).toHaveLength(0);
    expect(net.to("/api/artifacts/art1/commit")).toHaveLength(0);
    // An empty file: the standard digest and one hash report of 100 percent.
    expect(JSON.parse(net.to("/api/artifacts/upload")[0].body!).checksumSha256).toBe(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    );
    expect(seen).toEqual([
      { phase: "reading", percent: 0, loaded: 0, total: 0 },
      { phase: "reading", percent: 100, loaded: 0, total: 0 },
    ]);
  });

  describe("storage's failures as sentences, and nothing committed", () => {
    const size = 4 * 1024 * 1024; // 4.0 MB
    const cases: [string, Storage, string][] = [
      [
        "a refusal with storage's own JSON error",
        (xhr) => {
          xhr.progress(size / 4, size);
          xhr.answer(403, JSON.stringify({ error: "This upload address has expired." }));
        },
        "Storage rejected the upload (403): This upload address has expired. — after 0:00, with 1.0 MB of 4.0 MB (25%) sent.",
      ],
      [
        "a refusal with an HTML page",
        (xhr) => xhr.answer(403, "<html><body>Forbidden</body></html>"),
        "Storage rejected the upload (403) — after 0:00, with 0 B of 4.0 MB (0%) sent.",
      ],
      [
        "a refusal with an empty error",
        (xhr) => xhr.answer(409, JSON.stringify({ error: "" })),
        "Storage rejected the upload (409) — after 0:00, with 0 B of 4.0 MB (0%) sent.",
      ],
      [
        "a lost connection",
        (xhr) => {
          xhr.progress(size / 2, size);
          xhr.progress(size, size, false); // says nothing about what was sent
          xhr.onerror?.();
        },
        "The upload could not reach storage: the connection was lost after 2.0 MB of 4.0 MB (50%) sent, 0:00 into the transfer. Nothing was stored, so the file has to go up again.",
      ],
      ["a cancelled request", (xhr) => xhr.abort(), "The upload was cancelled"],
    ];
    it.each(cases)("%s", async (_name, storage, sentence) => {
      const net = consoleServer();
      FakeXhr.storage = storage;
      const file = new File([bytes(size)], "clip.mp4", { type: "video/mp4" });
      expect(await failureOf(uploadArtifact(client(), { itemId: ITEM, versionId: VERSION, file }))).toBe(sentence);
      expect(net.to("/api/artifacts/art1/commit")).toHaveLength(0);
    });
  });

  it("reports the elapsed time of a slow transfer in the sentence", async () => {
    consoleServer();
    const start = Date.now();
    const now = vi.spyOn(Date, "now").mockReturnValue(start);
    FakeXhr.storage = (xhr) => {
      now.mockReturnValue(start + 61_000);
      xhr.answer(500, "");
    };
    const file = new File([bytes(100)], "notes.bin");
    expect(await failureOf(uploadArtifact(client(), { itemId: ITEM, versionId: VERSION, file }))).toBe(
      "Storage rejected the upload (500) — after 1:01, with 0 B of 100 B (0%) sent.",
    );
  });
});

describe("the words after an upload", () => {
  const none = { durationMs: null, width: null, height: null, pageCount: null };
  it.each([
    ["deck", { name: "q3.pdf", type: "application/pdf" }, { ...none, pageCount: 12 },
      "Uploaded as a deck (12 pages). Nothing needs converting: this file is already what a rep reads, so it is in the library now."],
    ["image", { name: "hero.png", type: "image/png" }, { ...none, width: 1600, height: 900 },
      "Uploaded as an image (1600×900). The server is making its thumbnail — it appears in the library when that is done."],
    ["deck", { name: "pitch.pptx", type: "" }, none,
      "Uploaded as a deck. The server is turning it into a PDF — it appears in the library when that is done."],
    // A picture the app does not show: the upload says which ones reps are shown.
    ["image", { name: "plan.tiff", type: "image/tiff" }, { ...none, width: 800, height: 600 },
      "Uploaded as an image (800×600). The server is converting it to a PNG, because reps are shown only PNG, JPEG, WebP, AVIF and GIF pictures, and making its thumbnail — it appears in the library when that is done."],
    ["video", { name: "clip.mov", type: "video/quicktime" }, { ...none, durationMs: 61_000, pageCount: 1, width: 640, height: 0 },
      "Uploaded as a video (1:01 · 1 page). The server is encoding the 1080p version reps stream — it appears in the library when that is done."],
    // Random bytes, or a ZIP, named and typed as nothing: the item's kind is not the file's.
    ["video", { name: "export", type: "" }, none,
      "Uploaded, but what kind of file it is could not be told from its name, its type or its first bytes, so the item is still counted as a video. If it is a video, an image or a deck, upload it again under a name that ends in its usual extension (.mp4, .png, .pdf)."],
    ["image", { name: "archive.zip", type: "application/zip" }, none,
      "Uploaded, but what kind of file it is could not be told from its name, its type or its first bytes, so the item is still counted as an image. If it is a video, an image or a deck, upload it again under a name that ends in its usual extension (.mp4, .png, .pdf)."],
  ] as const)("%s %o", (kind, file, measured, notice) => {
    expect(uploadedNotice(kind, file, measured)).toBe(notice);
  });
});
