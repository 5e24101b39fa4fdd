import { createHash } from "node:crypto";
import { Blob as NodeBlob } from "node:buffer";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CHECKSUM_MISMATCH,
  createWebPlatform,
  POPUP_BLOCKED,
  POPUP_WATCH_MS,
  SECRET_PREFIX,
  STATE_KEY,
  WebPlatform,
} from "../../src/platform/web";
import { emptyStageState } from "../../src/platform/stage-state";
import type {
  DownloadProgress,
  DownloadRequest,
  ShortcutBinding,
  StageState,
  StoredBlob,
} from "../../src/platform/types";

// Loopback fixture server: real fetches, real streaming, real aborts.
const ARTIFACT = new Uint8Array(1000).map((_, i) => (i * 7) % 256);
const COVER = new Uint8Array(50).fill(9);
const ARTIFACT_SHA = createHash("sha256").update(ARTIFACT).digest("hex");
let server: Server;
let base = "";

beforeAll(async () => {
  server = createServer((req, res) => {
    if (req.url === "/artifact") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      // Several writes, so the body arrives in more than one chunk.
      const parts = [ARTIFACT.subarray(0, 300), ARTIFACT.subarray(300, 700), ARTIFACT.subarray(700)];
      const next = () => {
        const part = parts.shift();
        if (!part) return res.end();
        res.write(part, () => setTimeout(next, 5));
      };
      next();
    } else if (req.url === "/cover") {
      res.writeHead(200, { "content-type": "image/jpeg" }).end(COVER);
    } else if (req.url === "/stall") {
      res.writeHead(200);
      res.write(ARTIFACT.subarray(0, 100)); // and never ends
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  // A fresh browser profile per test; Node's Blob survives IndexedDB's cloning.
  vi.stubGlobal("indexedDB", new IDBFactory());
  vi.stubGlobal("Blob", NodeBlob);
  localStorage.clear();
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function request(over: Partial<DownloadRequest> = {}): DownloadRequest {
  return {
    itemId: "item1",
    versionId: "ver1",
    artifactId: "art1",
    url: `${base}/artifact`,
    totalBytes: 1000,
    checksumSha256: ARTIFACT_SHA,
    mime: "video/mp4",
    filename: "reel.mp4",
    ...over,
  };
}

function storedAs(handle: string, filename = "reel.mp4"): StoredBlob {
  return {
    itemId: "item1",
    versionId: "ver1",
    artifactId: "art1",
    handle,
    sizeBytes: 0,
    checksumSha256: "",
    mime: "",
    filename,
    verifiedAt: "",
  };
}

async function failureOf(promise: Promise<unknown>): Promise<Error> {
  const failure = await promise.then(() => null, (e: unknown) => e);
  expect(failure).toBeInstanceOf(Error);
  return failure as Error;
}

describe("local storage", () => {
  it("keeps the state document exactly, null before the first write", async () => {
    const platform = createWebPlatform();
    expect(await platform.readLocalState()).toBeNull();
    await platform.writeLocalState("");
    expect(await platform.readLocalState()).toBe("");
    await platform.writeLocalState('{"version":1}');
    expect(localStorage.getItem(STATE_KEY)).toBe('{"version":1}');
  });

  it("stores secure values only as ciphertext that another page of the app can open", async () => {
    const main = createWebPlatform();
    const stage = createWebPlatform();
    // Both pages reach for the key at once on a fresh profile: one key must win.
    await Promise.all([main.secureSet("accessToken", "acc-SECRET"), stage.secureSet("refreshToken", "ref-SECRET")]);

    for (const [key, value] of [["accessToken", "acc-SECRET"], ["refreshToken", "ref-SECRET"]]) {
      const stored = localStorage.getItem(SECRET_PREFIX + key) ?? "";
      expect(stored).not.toContain(value);
      expect(stored).not.toContain(btoa(value));
      expect(await main.secureGet(key)).toBe(value);
      expect(await createWebPlatform().secureGet(key)).toBe(value);
    }
  });

  it("answers null for a value that does not open, and deletes what was never set", async () => {
    const platform = createWebPlatform();
    await platform.secureSet("accessToken", "acc");
    // A sealed value moved under another key, a value in the clear, a truncated one.
    localStorage.setItem(SECRET_PREFIX + "refreshToken", localStorage.getItem(SECRET_PREFIX + "accessToken")!);
    localStorage.setItem(SECRET_PREFIX + "user", '{"id":"u1"}');
    localStorage.setItem(SECRET_PREFIX + "device", "v1.AAAA");
    for (const key of ["refreshToken", "user", "device", "never-set"]) {
      expect(await platform.secureGet(key)).toBeNull();
    }
    await expect(platform.secureDelete("never-set")).resolves.toBeUndefined();
    await platform.secureDelete("accessToken");
    expect(await platform.secureGet("accessToken")).toBeNull();
  });

  it("hashes with Web Crypto into lower-case hex", async () => {
    const platform = createWebPlatform();
    expect(await platform.sha256Hex(Uint8Array.from([0x61, 0x62, 0x63]))).toBe(
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    );
    expect(await platform.sha256Hex(new ArrayBuffer(0))).toBe(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    );
  });
});

describe("downloads", () => {
  it("reports the phases, stores the verified bytes and keeps the digest as sent", async () => {
    const platform = createWebPlatform();
    const progress: DownloadProgress[] = [];
    const upper = ` ${ARTIFACT_SHA.toUpperCase()} `;
    const outcome = await platform.downloadAndStore(
      request({ checksumSha256: upper, thumbnailUrl: `${base}/cover` }),
      (p) => progress.push(p),
    );

    expect(progress[0]).toEqual({ phase: "connecting", bytesDone: 0, totalBytes: 1000 });
    const downloading = progress.filter((p) => p.phase === "downloading");
    expect(downloading.length).toBeGreaterThan(1);
    expect(downloading.at(-1)).toEqual({ phase: "downloading", bytesDone: 1000, totalBytes: 1000 });
    expect(progress.slice(-2)).toEqual([
      { phase: "verifying", bytesDone: 1000, totalBytes: 1000 },
      { phase: "storing", bytesDone: 1000, totalBytes: 1000 },
    ]);

    expect(outcome.thumbnailHandle).toBe("item1:ver1:art1:thumb");
    expect(outcome.blob).toMatchObject({
      itemId: "item1",
      versionId: "ver1",
      artifactId: "art1",
      handle: "item1:ver1:art1",
      sizeBytes: 1000,
      checksumSha256: upper,
      mime: "video/mp4",
      filename: "reel.mp4",
    });
    expect(outcome.blob.verifiedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    const url = await platform.resolveUrl(outcome.blob);
    expect(url).toMatch(/^blob:/);
    expect(await platform.resolveUrl(outcome.blob)).toBe(url);
    // Another page of the app reads the same stored bytes.
    const again = await createWebPlatform().resolveUrl(outcome.blob);
    expect(again).not.toBe(url);
  });

  it.each([
    ["a digest mismatch", { checksumSha256: "00".repeat(32) }, CHECKSUM_MISMATCH],
    ["a 404 answer", { url: "/nothing-here" }, "Download failed: 404 Not Found"],
  ])("stores nothing after %s", async (_name, over, message) => {
    const platform = createWebPlatform();
    const req = request(over);
    if (req.url.startsWith("/")) req.url = base + req.url;
    const failure = await failureOf(platform.downloadAndStore(req, () => undefined));
    expect(failure.message).toBe(message);
    expect(await platform.listBlobs()).toEqual([]);
    expect((await failureOf(platform.resolveUrl(storedAs("item1:ver1:art1")))).message).toBe(
      "No local copy of reel.mp4. Download it again.",
    );
  });

  it("succeeds without a cover when the cover answers 404", async () => {
    const outcome = await createWebPlatform().downloadAndStore(
      request({ thumbnailUrl: `${base}/no-cover` }),
      () => undefined,
    );
    expect(outcome.thumbnailHandle).toBeNull();
    expect(outcome.blob.sizeBytes).toBe(1000);
  });

  it("ends with the browser's abort error when aborted mid-body, storing nothing", async () => {
    const platform = createWebPlatform();
    const abort = new AbortController();
    const running = platform.downloadAndStore(request({ url: `${base}/stall` }), (p) => {
      if (p.phase === "downloading") abort.abort();
    }, abort.signal);
    const failure = await failureOf(running);
    expect(failure.name).toBe("AbortError");
    expect(await platform.listBlobs()).toEqual([]);
  });

  it("purges an item's bytes and cover, and only that item's", async () => {
    const platform = createWebPlatform();
    const { blob } = await platform.downloadAndStore(request({ thumbnailUrl: `${base}/cover` }), () => undefined);
    await platform.downloadAndStore(request({ itemId: "item10" }), () => undefined);
    const url = await platform.resolveUrl(blob);

    expect(await platform.purgeItemFiles("item1")).toEqual({ files: 2, bytes: 1050, filesLeft: 0 });
    expect((await failureOf(platform.resolveUrl(blob))).message).toBe(
      "No local copy of reel.mp4. Download it again.",
    );
    expect(url).toMatch(/^blob:/);
    expect((await platform.listBlobs()).map((b) => b.handle)).toEqual(["item10:ver1:art1"]);
    expect(await platform.purgeItemFiles("item1")).toEqual({ files: 0, bytes: 0, filesLeft: 0 });
  });

  it("never resolves a cover handle, and deleteBlob removes bytes and cover", async () => {
    const platform = createWebPlatform();
    const { blob, thumbnailHandle } = await platform.downloadAndStore(
      request({ thumbnailUrl: `${base}/cover` }),
      () => undefined,
    );
    const cover = { ...blob, handle: thumbnailHandle!, mime: "image/jpeg" };
    expect((await failureOf(platform.resolveUrl(cover))).message).toBe(
      "No local copy of reel.mp4. Download it again.",
    );
    await platform.deleteBlob(blob);
    await platform.deleteBlob(blob);
    expect(await platform.purgeItemFiles("item1")).toEqual({ files: 0, bytes: 0, filesLeft: 0 });
  });

  it("lists stored handles split into their ids", async () => {
    const platform = createWebPlatform();
    await platform.downloadAndStore(request({ itemId: "a", versionId: "b", artifactId: "c" }), () => undefined);
    const [listed] = await platform.listBlobs();
    expect(listed).toMatchObject({
      itemId: "a",
      versionId: "b",
      artifactId: "c",
      handle: "a:b:c",
      filename: "a:b:c",
      sizeBytes: 0,
      checksumSha256: "",
      mime: "",
    });
  });
});

describe("refusals", () => {
  it.each([
    ["checkForUpdate", (p: WebPlatform) => p.checkForUpdate("http://x"), "Checking for updates needs the desktop build"],
    [
      "installUpdate",
      (p: WebPlatform) => p.installUpdate({ version: "1", notes: null, url: "http://x/a.dmg", sha256: "00", bytes: 1 }),
      "Installing an update needs the desktop build",
    ],
  ])("%s rejects with an Error and its sentence", async (_name, call, message) => {
    expect((await failureOf(call(createWebPlatform()))).message).toBe(message);
  });

  it.each([
    ["javascript:alert(document.domain)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["file:///etc/passwd", false],
    ["/relative/path", false],
    ["", false],
    ["https://example.com/deck?a=1", true],
    ["HTTP://example.com/", true],
  ])("openExternal(%j) opens only web addresses", async (url, allowed) => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    const result = createWebPlatform().openExternal(url);
    if (allowed) {
      await result;
      expect(open).toHaveBeenCalledWith(new URL(url).href, "_blank", "noopener,noreferrer");
    } else {
      expect((await failureOf(result)).message).toBe("Only web addresses (http or https) can be opened");
      expect(open).not.toHaveBeenCalled();
    }
  });
});

describe("shortcuts", () => {
  const BINDINGS: ShortcutBinding[] = [
    { action: "nextItem", accelerator: "CommandOrControl+Right" },
    { action: "previousItem", accelerator: "CommandOrControl+Left" },
    { action: "blankScreen", accelerator: "CommandOrControl+B" },
  ];
  // One adapter, one window listener for the whole file: as on a real page.
  const platform = createWebPlatform();
  const handler = vi.fn();

  it.each([
    [{ key: "ArrowRight", ctrlKey: true }, "nextItem"],
    [{ key: "ArrowRight", metaKey: true }, "nextItem"],
    [{ key: "ArrowLeft", metaKey: true }, "previousItem"],
    [{ key: "b", metaKey: true }, "blankScreen"],
    [{ key: "b", ctrlKey: true }, "blankScreen"],
    [{ key: "B", metaKey: true, shiftKey: true }, null],
    [{ key: "b", ctrlKey: true, altKey: true }, null],
    [{ key: "b" }, null],
    [{ key: "ArrowRight" }, null],
  ])("key-down %j calls %s", async (init, action) => {
    await platform.registerShortcuts(BINDINGS, handler);
    await platform.registerShortcuts(BINDINGS, handler); // one listener, not two
    handler.mockClear();
    const event = new KeyboardEvent("keydown", { ...init, cancelable: true });
    window.dispatchEvent(event);
    expect(handler.mock.calls).toEqual(action ? [[action]] : []);
    expect(event.defaultPrevented).toBe(action !== null);
  });

  it("goes quiet after unregistering", async () => {
    await platform.registerShortcuts(BINDINGS, handler);
    await platform.unregisterShortcuts();
    handler.mockClear();
    const event = new KeyboardEvent("keydown", { key: "b", ctrlKey: true, cancelable: true });
    window.dispatchEvent(event);
    expect(handler).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
    expect(platform.shortcutLabel("nextItem")).toBe("Ctrl →");
  });
});

describe("stage pop-up", () => {
  function fakePopup(): Window & { closed: boolean } {
    const popup = {
      closed: false,
      focus: vi.fn(),
      close: vi.fn(() => {
        popup.closed = true;
      }),
      location: { href: "http://localhost:3000/?stage=1" },
    };
    return popup as unknown as Window & { closed: boolean };
  }

  it("turns multiWindow false for good after a blocked pop-up", async () => {
    const platform = createWebPlatform();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    expect(platform.capabilities.multiWindow).toBe(true);
    expect((await failureOf(platform.openStageWindow())).message).toBe(POPUP_BLOCKED);
    expect(platform.capabilities.multiWindow).toBe(false);

    open.mockReturnValue(fakePopup());
    await platform.openStageWindow();
    expect(platform.capabilities.multiWindow).toBe(false);
    expect(platform.capabilities).toMatchObject({ openExternal: true, selfUpdate: false, globalShortcuts: false });
  });

  it("opens the stage page once, focuses it while open, and reopens after it was closed", async () => {
    window.history.replaceState(null, "", "/app/index.html?x=1#top");
    const platform = createWebPlatform();
    const first = fakePopup();
    const open = vi.spyOn(window, "open").mockReturnValue(first);
    await platform.openStageWindow();
    const [url, name, features] = open.mock.calls[0]!;
    expect(url).toBe(`${window.location.origin}/app/index.html?stage=present`);
    expect(name).toBe("kelvor-stage");
    expect(features).toMatch(/^popup=yes,width=\d+,height=\d+,left=0,top=0,menubar=no,toolbar=no,location=no,status=no$/);

    await platform.openStageWindow();
    expect(open).toHaveBeenCalledTimes(1);
    expect(first.focus).toHaveBeenCalledTimes(1);
    expect(await platform.windowReport()).toEqual([
      { label: "stage", url: "http://localhost:3000/?stage=1", visible: true, title: "", mounted: null },
    ]);

    first.closed = true; // closed by hand
    expect(await platform.windowReport()).toEqual([]);
    open.mockReturnValue(fakePopup());
    await platform.openStageWindow();
    expect(open).toHaveBeenCalledTimes(2);

    expect(await platform.closeStageWindow()).toEqual({ existed: true, labels: [] });
    expect(await platform.windowReport()).toEqual([]);
    expect(await platform.closeStageWindow()).toEqual({ existed: false, labels: [] });
  });

  it("tells its handlers once when the rep closes the pop-up, and never for its own close", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const platform = createWebPlatform();
      const closes = vi.fn();
      platform.onStageClosed(closes);
      const first = fakePopup();
      const open = vi.spyOn(window, "open").mockReturnValue(first);
      await platform.openStageWindow();
      vi.advanceTimersByTime(POPUP_WATCH_MS * 3);
      expect(closes).not.toHaveBeenCalled();

      first.closed = true; // its close button
      vi.advanceTimersByTime(POPUP_WATCH_MS * 3);
      expect(closes).toHaveBeenCalledTimes(1);
      expect(await platform.closeStageWindow()).toEqual({ existed: false, labels: [] });

      open.mockReturnValue(fakePopup());
      await platform.openStageWindow();
      expect(open).toHaveBeenCalledTimes(2);
      expect(await platform.closeStageWindow()).toEqual({ existed: true, labels: [] });
      vi.advanceTimersByTime(POPUP_WATCH_MS * 3);
      expect(closes).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["/?stage", true, false],
    ["/?stage=1", true, false],
    ["/index.html?stage=present", true, true],
    ["/?stagex=present", false, false],
  ])("knows the stage page, and one Present opened, by its query: %s", (address, stage, byPresent) => {
    window.history.replaceState(null, "", address);
    const platform = createWebPlatform();
    expect([platform.isStageWindow(), platform.stageShownByPresent()]).toEqual([stage, byPresent]);
  });
});

describe("stage channel", () => {
  const state: StageState = { ...emptyStageState(), blank: false, kind: "deck", itemId: "i", deckPage: 2 };

  async function received<T>(list: T[], count: number): Promise<void> {
    for (let i = 0; i < 50 && list.length < count; i += 1) await new Promise((r) => setTimeout(r, 5));
  }

  it("delivers a broadcast to the sender's own handlers and to the other window", async () => {
    const main = createWebPlatform();
    const stage = createWebPlatform();
    await main.init();
    await stage.init();
    const atMain: StageState[] = [];
    const atStage: StageState[] = [];
    main.onStageState((s) => atMain.push(s));
    const off = stage.onStageState((s) => atStage.push(s));
    const requests: string[] = [];
    main.onStageRequest(() => requests.push("main"));
    stage.onStageRequest(() => requests.push("stage"));

    await main.broadcastStage(state);
    await received(atStage, 1);
    expect(atMain).toEqual([state]);
    expect(atStage).toEqual([state]);

    await stage.requestStageState();
    await received(requests, 1);
    expect(requests).toEqual(["main"]);

    off();
    await main.broadcastStage({ ...state, deckPage: 3 });
    await received(atMain, 2);
    await new Promise((r) => setTimeout(r, 20));
    expect(atStage).toHaveLength(1);
  });

  it("carries a stage page's request made before its own start-up ran, and brings it the answer", async () => {
    // The stage page asks from its mount effect, which runs before the
    // provider's boot has started the adapter.
    const main = createWebPlatform();
    await main.init();
    main.onStageRequest(() => void main.broadcastStage(state));
    const stage = createWebPlatform();
    const atStage: StageState[] = [];
    stage.onStageState((s) => atStage.push(s));
    await stage.requestStageState();
    await received(atStage, 1);
    expect(atStage).toEqual([state]);

    // Starting up afterwards keeps the one channel: nothing arrives twice.
    await stage.init();
    await main.broadcastStage({ ...state, deckPage: 3 });
    await received(atStage, 2);
    await new Promise((r) => setTimeout(r, 20));
    expect(atStage.map((s) => s.deckPage)).toEqual([2, 3]);
  });

  it("without broadcast channels, a request hands this window a blank state", async () => {
    vi.stubGlobal("BroadcastChannel", undefined);
    const platform = createWebPlatform();
    await platform.init();
    const seen: StageState[] = [];
    platform.onStageState((s) => seen.push(s));
    await platform.requestStageState();
    expect(seen).toEqual([emptyStageState()]);
    await platform.broadcastStage(state);
    expect(seen).toEqual([emptyStageState(), state]);
  });
});
