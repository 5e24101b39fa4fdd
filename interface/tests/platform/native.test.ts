import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNativePlatform, NativePlatform } from "../../src/platform/native";
import type {
  DownloadProgress,
  DownloadRequest,
  PublishedBuild,
  ShortcutBinding,
  StageState,
  StoredBlob,
} from "../../src/platform/types";
import { emptyStageState } from "../../src/platform/stage-state";
import golden from "./fixtures/native-commands.json";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "./fake-bridge";

const request: DownloadRequest = {
  itemId: "item-1",
  versionId: "ver-2",
  artifactId: "art-3",
  url: "https://media.example/a?sig=1",
  totalBytes: 1000,
  checksumSha256: "AB12",
  mime: "video/mp4",
  filename: "reel.mp4",
};

const blob: StoredBlob = {
  itemId: "item-1",
  versionId: "ver-2",
  artifactId: "art-3",
  handle: "/data/blobs/item-1-ver-2-art-3.bin",
  sizeBytes: 1000,
  checksumSha256: "ab12",
  mime: "video/mp4",
  filename: "reel.mp4",
  verifiedAt: "1700000000",
};

const build: PublishedBuild = {
  version: "0.1.16",
  notes: null,
  url: "https://console.example/downloads/presenter-0.1.16.dmg",
  sha256: "cd34",
  bytes: 42,
};

const BINDINGS: ShortcutBinding[] = [
  { action: "blankScreen", accelerator: "CommandOrControl+B" },
  { action: "nextItem", accelerator: "CommandOrControl+Right" },
  { action: "previousItem", accelerator: "CommandOrControl+Left" },
];

function requestFor(itemId: string): DownloadRequest {
  return { ...request, itemId, versionId: "v", artifactId: "a" };
}

/** Lets the adapter's lazy module loads and awaited commands run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await new Promise((r) => setTimeout(r, 0));
}

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  removeFakeBridge();
  delete (window as { __KELVOR_STAGE__?: unknown }).__KELVOR_STAGE__;
});

describe("commands", () => {
  type Case = (p: NativePlatform) => Promise<unknown>;
  const cases: Record<keyof typeof golden, Case> = {
    secureGet: (p) => p.secureGet("accessToken"),
    secureSet: (p) => p.secureSet("accessToken", "t0k3n"),
    secureDelete: (p) => p.secureDelete("refreshToken"),
    readLocalState: (p) => p.readLocalState(),
    writeLocalState: (p) => p.writeLocalState('{"version":1}'),
    sha256Hex: (p) => p.sha256Hex(new Uint8Array([0, 1, 127, 255])),
    downloadAndStore: (p) => p.downloadAndStore(request, () => undefined),
    deleteBlob: (p) => p.deleteBlob(blob),
    listBlobs: (p) => p.listBlobs(),
    purgeItemFiles: (p) => p.purgeItemFiles("item-1"),
    checkForUpdate: (p) => p.checkForUpdate("https://console.example"),
    installUpdate: (p) => p.installUpdate(build),
    untrustedCertificate: (p) => p.untrustedCertificate("https://console.example"),
    openStageWindow: (p) => p.openStageWindow(),
    prepareStageWindow: (p) => p.prepareStageWindow(),
    closeStageWindow: (p) => p.closeStageWindow(),
    setStageFullscreen: (p) => p.setStageFullscreen(true),
    windowReport: (p) => p.windowReport(),
    stageMounted: (p) => p.stageMounted(),
    abortDownload: async (p) => {
      fake.hold.add("download_artifact");
      const abort = new AbortController();
      const running = p.downloadAndStore(request, () => undefined, abort.signal);
      await settle();
      abort.abort();
      fake.held[0]?.reject("download cancelled");
      await running.catch(() => undefined);
    },
  };

  it.each(Object.keys(golden) as Array<keyof typeof golden>)(
    "%s sends its command with exactly the table's argument keys",
    async (name) => {
      const platform = createNativePlatform();
      fake.answers.set("download_artifact", () => ({ blob, thumbnailHandle: null }));
      await cases[name](platform);
      expect(fake.calls.at(-1)).toEqual(golden[name]);
    },
  );

  it("covers every command of the shell", () => {
    const commands = new Set(Object.values(golden).map((g) => g.command));
    expect(commands.size).toBe(20);
  });

  it("hands a command to the shell within the caller's turn once the bridge is loaded, in call order", async () => {
    const platform = createNativePlatform();
    await platform.readLocalState();
    const before = fake.calls.length;
    // No await in between: a state write must be on its way before the page
    // renders the change it carries.
    const writes = [platform.writeLocalState('{"planned":["a","b"]}'), platform.writeLocalState('{"planned":["b","a"]}')];
    expect(fake.calls.slice(before)).toEqual([
      { command: "state_write", args: { json: '{"planned":["a","b"]}' } },
      { command: "state_write", args: { json: '{"planned":["b","a"]}' } },
    ]);
    await Promise.all(writes);
  });

  it("passes the shell's error sentences through as strings, unwrapped", async () => {
    const platform = createNativePlatform();
    for (const command of ["secret_get", "state_write", "blob_delete_item", "close_stage_window"]) {
      fake.answers.set(command, () => {
        throw `database error: disk I/O error (${command})`;
      });
    }
    const failures = await Promise.all(
      [
        platform.secureGet("k"),
        platform.writeLocalState("{}"),
        platform.purgeItemFiles("i"),
        platform.closeStageWindow(),
      ].map((p) => p.then(() => "resolved", (e: unknown) => e)),
    );
    expect(failures).toEqual([
      "database error: disk I/O error (secret_get)",
      "database error: disk I/O error (state_write)",
      "database error: disk I/O error (blob_delete_item)",
      "database error: disk I/O error (close_stage_window)",
    ]);
  });

  it("answers the shell's records as they come and drops the fullscreen echo", async () => {
    const platform = createNativePlatform();
    const outcome = { existed: true, labels: ["main", "stage"] };
    fake.answers.set("close_stage_window", () => outcome);
    fake.answers.set("stage_set_fullscreen", (args) => args.fullscreen);
    fake.answers.set("secret_get", () => null);
    fake.answers.set("download_artifact", () => ({
      blob,
      thumbnailHandle: "/data/blobs/item-1-ver-2-art-3.thumb.jpg",
      extra: 1,
    }));
    await expect(platform.closeStageWindow()).resolves.toEqual(outcome);
    await expect(platform.setStageFullscreen(false)).resolves.toBeUndefined();
    await expect(platform.secureGet("never-set")).resolves.toBeNull();
    await expect(platform.downloadAndStore(request, () => undefined)).resolves.toEqual({
      blob,
      thumbnailHandle: "/data/blobs/item-1-ver-2-art-3.thumb.jpg",
    });
  });

  it("rejects with a string when the page has no bridge", async () => {
    removeFakeBridge();
    const failure = await createNativePlatform()
      .secureGet("k")
      .then(() => "resolved", (e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(failure).toMatch(/^the shell bridge does not offer invoke/);
  });

  it("resolves a stored file's address without a command: videos and sounds to play, the rest to load", async () => {
    const platform = createNativePlatform();
    const cases: Array<[string, string]> = [
      ["video/mp4", `file://${blob.handle}`],
      ["audio/mpeg", `file://${blob.handle}`],
      ["application/pdf", `http://127.0.0.1:4000/token/${encodeURIComponent(blob.handle)}`],
      ["image/jpeg", `http://127.0.0.1:4000/token/${encodeURIComponent(blob.handle)}`],
    ];
    for (const [mime, url] of cases) expect(await platform.resolveUrl({ ...blob, mime }), mime).toBe(url);
    expect(fake.calls).toEqual([]);
  });

  it("refuses openExternal at once with a sentence", async () => {
    const platform = createNativePlatform();
    const failure = await platform.openExternal("https://example.com").catch((e: unknown) => e);
    expect(typeof failure).toBe("string");
    expect(platform.capabilities.openExternal).toBe(false);
    expect(fake.calls).toEqual([]);
  });
});

describe("downloads", () => {
  it("routes overlapping downloads' progress by key, and none after the answer", async () => {
    fake.hold.add("download_artifact");
    const platform = createNativePlatform();
    await platform.init();
    const seen: Record<string, DownloadProgress[]> = { a: [], b: [], c: [] };
    const runs = ["a", "b", "c"].map((id) =>
      platform.downloadAndStore(requestFor(id), (p) => seen[id]?.push(p)),
    );
    await settle();
    expect(fake.held.map((h) => (h.call.args.request as { key: string }).key)).toEqual([
      "a:v",
      "b:v",
      "c:v",
    ]);

    const progress = (key: string, bytesDone: number) =>
      fake.shellEmit("download-progress", { key, phase: "downloading", bytesDone, totalBytes: 1000 });
    progress("b:v", 10);
    progress("a:v", 20);
    progress("c:v", 30);
    progress("z:v", 40); // a download this page did not start
    progress("a:v2", 50); // same item, another version

    fake.held[0]?.resolve({ blob, thumbnailHandle: null });
    await runs[0];
    progress("a:v", 999); // late event of a download that has answered
    progress("b:v", 60);
    fake.held[1]?.reject("server returned 404");
    await expect(runs[1]).rejects.toBe("server returned 404");
    progress("b:v", 70);
    fake.held[2]?.resolve({ blob, thumbnailHandle: null });
    await runs[2];

    const one = (bytesDone: number) => ({ phase: "downloading", bytesDone, totalBytes: 1000 });
    expect(seen).toEqual({ a: [one(20)], b: [one(10), one(60)], c: [one(30)] });
  });

  it("turns an abort mid-download into exactly one cancel_download, and nothing more", async () => {
    fake.hold.add("download_artifact");
    fake.answers.set("cancel_download", () => {
      throw "ignored by the adapter";
    });
    const platform = createNativePlatform();
    const abort = new AbortController();
    const running = platform.downloadAndStore(request, () => undefined, abort.signal);
    await settle();
    abort.abort();
    abort.abort();
    await settle();
    expect(fake.commands()).toEqual(["download_artifact", "cancel_download"]);
    expect(fake.calls[1]?.args).toEqual({ key: "item-1:ver-2" });

    fake.held[0]?.reject("download cancelled");
    await expect(running).rejects.toBe("download cancelled");
  });

  it("sends no cancel for an abort after the answer", async () => {
    fake.answers.set("download_artifact", () => ({ blob, thumbnailHandle: null }));
    const platform = createNativePlatform();
    const abort = new AbortController();
    await platform.downloadAndStore(request, () => undefined, abort.signal);
    abort.abort();
    await settle();
    expect(fake.commands()).toEqual(["download_artifact"]);
  });
});

describe("shortcuts", () => {
  it("calls the handler once per press and ignores the release", async () => {
    const platform = createNativePlatform();
    const handler = vi.fn();
    await platform.registerShortcuts(BINDINGS, handler);
    fake.press("CommandOrControl+Right");
    fake.press("CommandOrControl+B");
    expect(handler.mock.calls).toEqual([["nextItem"], ["blankScreen"]]);
  });

  it("unregisters the application's hot keys before registering again", async () => {
    const platform = createNativePlatform();
    await platform.registerShortcuts(BINDINGS, vi.fn());
    const second = vi.fn();
    await platform.registerShortcuts(BINDINGS, second);
    expect(fake.hotKeyLog).toEqual([
      "register CommandOrControl+B",
      "register CommandOrControl+Right",
      "register CommandOrControl+Left",
      "unregister all",
      "register CommandOrControl+B",
      "register CommandOrControl+Right",
      "register CommandOrControl+Left",
    ]);
    fake.press("CommandOrControl+Left");
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("stops at a refused accelerator and keeps the ones before it", async () => {
    fake.refuse.add("CommandOrControl+Right");
    const platform = createNativePlatform();
    const handler = vi.fn();
    await expect(platform.registerShortcuts(BINDINGS, handler)).rejects.toBe(
      "could not grab CommandOrControl+Right",
    );
    expect([...fake.hotKeys.keys()]).toEqual(["CommandOrControl+B"]);
    expect(fake.hotKeyLog).not.toContain("register CommandOrControl+Left");
    fake.press("CommandOrControl+B");
    expect(handler).toHaveBeenCalledWith("blankScreen");

    // What did register is still this adapter's to remove.
    await platform.unregisterShortcuts();
    expect(fake.hotKeys.size).toBe(0);
  });

  it("leaves other windows' hot keys alone when it registered nothing", async () => {
    const main = createNativePlatform();
    await main.registerShortcuts(BINDINGS, vi.fn());
    const stage = createNativePlatform();
    await stage.unregisterShortcuts();
    expect(fake.hotKeys.size).toBe(3);
    await main.unregisterShortcuts();
    await main.unregisterShortcuts();
    expect(fake.hotKeyLog.filter((l) => l === "unregister all")).toHaveLength(1);
  });

  it("labels each action for the help text", () => {
    const platform = createNativePlatform();
    expect(BINDINGS.map((b) => platform.shortcutLabel(b.action))).toEqual([
      "⌘/Ctrl B",
      "⌘/Ctrl →",
      "⌘/Ctrl ←",
    ]);
  });
});

describe("stage", () => {
  // Only the shell builds a stage window, and only for Present; a page opened
  // as the stage by its address was presented by nobody.
  it.each([
    ["the shell's flag", true, "/", true, true],
    ["a flag that is not exactly true", "true", "/", false, false],
    ["a flag of 1", 1, "/?x=1", false, false],
    ["a stage parameter without a value", undefined, "/?stage", true, false],
    ["a stage parameter of 0", undefined, "/index.html?stage=0", true, false],
    ["a stage parameter of present", undefined, "/index.html?stage=present", true, false],
    ["neither", undefined, "/?stages=1", false, false],
  ])("decides the stage window from %s", (_name, flag, address, expected, byPresent) => {
    if (flag !== undefined) (window as { __KELVOR_STAGE__?: unknown }).__KELVOR_STAGE__ = flag;
    window.history.replaceState(null, "", address);
    const platform = createNativePlatform();
    window.history.replaceState(null, "", expected ? "/" : "/?stage=1");
    expect(platform.isStageWindow()).toBe(expected);
    expect(platform.stageShownByPresent()).toBe(byPresent);
  });

  it("relays stage states to every handler, the sender's own included, until unsubscribed", async () => {
    const platform = createNativePlatform();
    await platform.init();
    const order: string[] = [];
    const first = platform.onStageState((s) => order.push(`first ${s.deckPage}`));
    platform.onStageState((s) => order.push(`second ${s.deckPage}`));
    const state: StageState = { ...emptyStageState(), deckPage: 3 };
    await platform.broadcastStage(state);
    first();
    await platform.broadcastStage({ ...state, deckPage: 4 });
    expect(order).toEqual(["first 3", "second 3", "second 4"]);
    expect(fake.emitted).toEqual([
      { event: "stage-state", payload: state },
      { event: "stage-state", payload: { ...state, deckPage: 4 } },
    ]);
  });

  it("does not call a handler that an earlier handler of the same event unsubscribed", async () => {
    const platform = createNativePlatform();
    await platform.init();
    const calls: string[] = [];
    let stopSecond = () => undefined as void;
    let stopLater = () => undefined as void;
    platform.onStageState(() => {
      calls.push("first");
      stopSecond();
    });
    stopSecond = platform.onStageState(() => calls.push("second"));
    platform.onStageRequest(() => {
      calls.push("request one");
      stopLater();
    });
    stopLater = platform.onStageRequest(() => calls.push("request two"));

    await platform.broadcastStage(emptyStageState());
    await platform.requestStageState();
    expect(calls).toEqual(["first", "request one"]);
  });

  it("asks for the stage state at init only in the stage window", async () => {
    const main = createNativePlatform();
    await main.init();
    const requests = vi.fn();
    main.onStageRequest(requests);
    expect(fake.emitted).toEqual([]);

    (window as { __KELVOR_STAGE__?: unknown }).__KELVOR_STAGE__ = true;
    const stage = createNativePlatform();
    await stage.init();
    expect(fake.emitted).toEqual([{ event: "stage-request", payload: undefined }]);
    expect(requests).toHaveBeenCalledTimes(1);

    await stage.requestStageState();
    expect(requests).toHaveBeenCalledTimes(2);
  });

  it("hands the shell's stage-closed event to its handlers until they unsubscribe", async () => {
    const platform = createNativePlatform();
    await platform.init();
    const closes = vi.fn();
    const stop = platform.onStageClosed(closes);
    fake.shellEmit("stage-closed", null);
    expect(closes).toHaveBeenCalledTimes(1);
    stop();
    fake.shellEmit("stage-closed", null);
    expect(closes).toHaveBeenCalledTimes(1);
  });

  it("keeps one capabilities record for its whole life", () => {
    const platform = createNativePlatform();
    expect(platform.capabilities).toBe(platform.capabilities);
    expect(platform.capabilities).toEqual({
      multiWindow: true,
      globalShortcuts: true,
      resumableDownloads: true,
      nativeFileStorage: true,
      nativePlayback: true,
      openExternal: false,
      selfUpdate: true,
    });
    expect(platform.kind).toBe("native");
  });
});
