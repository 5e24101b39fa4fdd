import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pdfPageCount } from "../../../src/features/studio/pdfPages";
import {
  PROBE_TIMEOUT_MS,
  measureFile,
  measurementsFromImage,
  measurementsFromMediaMetadata,
  measurementsFromPageCount,
} from "../../../src/features/studio/probe";

vi.mock("../../../src/features/studio/pdfPages", () => ({ pdfPageCount: vi.fn(async () => 12) }));

const NONE = { durationMs: null, width: null, height: null, pageCount: null };

describe("keeping a reading", () => {
  it.each([
    ["a whole reading", { duration: 12.3456, width: 1920, height: 1080 }, { durationMs: 12346, width: 1920, height: 1080 }],
    ["an index at the file's end (infinite duration)", { duration: Infinity, width: 640, height: 360 }, { durationMs: null, width: 640, height: 360 }],
    ["a codec the web view cannot decode (0 × 0)", { duration: 5, width: 0, height: 0 }, { durationMs: 5000, width: null, height: null }],
    ["nonsense", { duration: NaN, width: -2, height: 2.6 }, { durationMs: null, width: null, height: 3 }],
  ])("media metadata: %s", (_name, reading, expected) => {
    expect(measurementsFromMediaMetadata(reading)).toEqual({ ...expected, pageCount: null });
  });

  it("images and page counts fill only their own fields", () => {
    expect(measurementsFromImage({ naturalWidth: 800.4, naturalHeight: 0 })).toEqual({ ...NONE, width: 800 });
    expect(measurementsFromPageCount(12)).toEqual({ ...NONE, pageCount: 12 });
    expect(measurementsFromPageCount(null)).toEqual(NONE);
    expect(measurementsFromPageCount(0)).toEqual(NONE);
  });
});

describe("measureFile", () => {
  let urls: string[] = [];
  let revoked: string[] = [];
  beforeEach(() => {
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    urls = [];
    revoked = [];
    vi.stubGlobal(
      "URL",
      Object.assign(URL, {
        createObjectURL: () => {
          urls.push(`blob:${urls.length}`);
          return urls.at(-1)!;
        },
        revokeObjectURL: (u: string) => revoked.push(u),
      }),
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("counts the pages of a .pdf (any case) and nothing of other decks or unknown files", async () => {
    expect(await measureFile(new File(["%PDF"], "Deck.PDF"))).toEqual({ ...NONE, pageCount: 12 });
    for (const file of [
      new File(["PK"], "pitch.pptx"),
      new File(["PK"], "pitch.key"),
      new File(["%PDF"], "deck", { type: "application/pdf" }), // a PDF named without the extension
      new File(["?"], "notes.xyz"),
    ]) {
      expect(await measureFile(file), file.name).toEqual(NONE);
    }
    expect(pdfPageCount).toHaveBeenCalledTimes(1);
    expect(urls).toEqual([]); // nothing was handed to the web view for these
  });

  it("answers nothing when the PDF engine cannot open the file", async () => {
    vi.mocked(pdfPageCount).mockRejectedValueOnce(new Error("Invalid PDF structure."));
    expect(await measureFile(new File(["junk"], "broken.pdf"))).toEqual(NONE);
  });

  it("gives up on a video whose metadata never arrives after 30 s, and releases the address", async () => {
    vi.useFakeTimers();
    const pending = measureFile(new File(["x"], "clip.mov"));
    await vi.advanceTimersByTimeAsync(PROBE_TIMEOUT_MS - 1);
    let settled = false;
    void pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual(NONE);
    expect(revoked).toEqual(urls);
    expect(urls).toHaveLength(1);
  });

  it("reads a video's metadata when it arrives", async () => {
    const create = document.createElement.bind(document);
    vi.spyOn(document, "createElement").mockImplementation((tag: string) => {
      const el = create(tag);
      if (el instanceof HTMLVideoElement) {
        el.load = () => {};
        Object.defineProperties(el, {
          duration: { value: Infinity },
          videoWidth: { value: 1280 },
          videoHeight: { value: 720 },
        });
        queueMicrotask(() => el.onloadedmetadata?.(new Event("loadedmetadata")));
      }
      return el;
    });
    expect(await measureFile(new File(["x"], "clip.mp4"))).toEqual({ ...NONE, width: 1280, height: 720 });
    expect(revoked).toEqual(urls);
  });
});
