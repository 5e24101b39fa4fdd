// The browser adapter in Debian's Chromium: real IndexedDB, local storage,
// Web Crypto, broadcast channel and pop-up blocker.
import { createHash, randomBytes } from "node:crypto";
import { readdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it, vi } from "vitest";
import type {
  DownloadOutcome,
  DownloadProgress,
  DownloadRequest,
  LocalPurge,
  Platform,
  PlatformCapabilities,
  StageState,
  StoredBlob,
} from "../../interface/src/platform";
import {
  buildFixture,
  launchChromium,
  removeFolder,
  serveFolder,
  serveMedia,
  type Served,
} from "./harness";

vi.setConfig({ testTimeout: 60_000, hookTimeout: 180_000 });

const INTERFACE_DIST = fileURLToPath(new URL("../../interface/dist", import.meta.url));
// The adapter's lazily loaded bridge modules, as Vite names their chunks.
const BRIDGE_CHUNK = /\/(core|event|global-shortcut|bridge)-[\w-]+\.js$/;

interface Fixture {
  platform: Platform;
  emptyStageState(): StageState;
  ready: Promise<void>;
  received: StageState[];
  requests: number;
  presented: Promise<string> | null;
}
declare const fixture: Fixture;

const ARTIFACT = new Uint8Array(randomBytes(256 * 1024 + 17));
const ARTIFACT_SHA = createHash("sha256").update(ARTIFACT).digest("hex");
const COVER = new Uint8Array(randomBytes(1234));

let outDir = "";
let site: Served;
let media: Served;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  outDir = await buildFixture();
  site = await serveFolder(outDir);
  media = await serveMedia({
    "/media/reel.mp4": { body: ARTIFACT, type: "video/mp4" },
    "/media/reel.jpg": { body: COVER, type: "image/jpeg" },
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await media?.close();
  if (outDir) await removeFolder(outDir);
});

async function openFixture(target: Page, query = ""): Promise<void> {
  await target.goto(`${site.origin}/index.html${query}`);
  await target.waitForFunction(() => typeof fixture !== "undefined");
  await target.evaluate(() => fixture.ready);
}

beforeEach(async () => {
  // A fresh profile per test: its own IndexedDB and local storage.
  context = await browser.newContext();
  page = await context.newPage();
  await openFixture(page);
});

afterEach(async () => {
  await context?.close();
});

function request(over: Partial<DownloadRequest> = {}): DownloadRequest {
  return {
    itemId: "item1",
    versionId: "ver1",
    artifactId: "art1",
    url: `${media.origin}/media/reel.mp4`,
    thumbnailUrl: `${media.origin}/media/reel.jpg`,
    totalBytes: ARTIFACT.byteLength,
    checksumSha256: ARTIFACT_SHA,
    mime: "video/mp4",
    filename: "reel.mp4",
    ...over,
  };
}

function download(target: Page, req: DownloadRequest) {
  return target.evaluate(async (r) => {
    const progress: DownloadProgress[] = [];
    try {
      const outcome = await fixture.platform.downloadAndStore(r, (p) => progress.push(p));
      return { outcome, progress, error: null };
    } catch (e) {
      return { outcome: null as DownloadOutcome | null, progress, error: (e as Error).message };
    }
  }, req);
}

/** Resolves the stored bytes' address, fetches it and hashes what came back. */
function digestAt(target: Page, blob: StoredBlob) {
  return target.evaluate(async (b) => {
    const url = await fixture.platform.resolveUrl(b);
    const bytes = await (await fetch(url)).arrayBuffer();
    const digest = await fixture.platform.sha256Hex(bytes);
    return { url, digest, size: bytes.byteLength };
  }, blob);
}

describe("downloads in the browser", () => {
  it("stores a verified artifact that survives a reload, resolves to a blob address and purges", async () => {
    const { outcome, progress, error } = await download(page, request());
    expect(error).toBeNull();
    expect(progress.at(-1)).toEqual({
      phase: "storing",
      bytesDone: ARTIFACT.byteLength,
      totalBytes: ARTIFACT.byteLength,
    });
    expect(outcome?.thumbnailHandle).toBe("item1:ver1:art1:thumb");
    const blob = outcome!.blob;
    expect(blob.sizeBytes).toBe(ARTIFACT.byteLength);

    await page.reload();
    await page.evaluate(() => fixture.ready);
    const resolved = await digestAt(page, blob);
    expect(resolved.url).toMatch(/^blob:/);
    expect(resolved.digest).toBe(ARTIFACT_SHA);
    expect(resolved.size).toBe(ARTIFACT.byteLength);

    const purge = await page.evaluate(() => fixture.platform.purgeItemFiles("item1"));
    expect(purge).toEqual<LocalPurge>({
      files: 2,
      bytes: ARTIFACT.byteLength + COVER.byteLength,
      filesLeft: 0,
    });
    const after = await page.evaluate(async (b) => {
      const listed = await fixture.platform.listBlobs();
      const failure = await fixture.platform.resolveUrl(b).then(
        () => null,
        (e: Error) => e.message,
      );
      return { listed: listed.length, failure };
    }, blob);
    expect(after).toEqual({ listed: 0, failure: "No local copy of reel.mp4. Download it again." });
  });

  it("stores nothing when the bytes do not match the promised digest", async () => {
    const { outcome, progress, error } = await download(
      page,
      request({ checksumSha256: ARTIFACT_SHA.replace(/^./, (c) => (c === "0" ? "1" : "0")) }),
    );
    expect(outcome).toBeNull();
    expect(error).toBe(
      "Checksum mismatch. The download was corrupted in transit and has been discarded rather than shown to a client.",
    );
    expect(progress.map((p) => p.phase)).not.toContain("storing");
    const stored = await page.evaluate(async () => {
      const listed = await fixture.platform.listBlobs();
      const purge = await fixture.platform.purgeItemFiles("item1");
      return { listed: listed.length, purge };
    });
    expect(stored).toEqual({ listed: 0, purge: { files: 0, bytes: 0, filesLeft: 0 } });
  });

  it("reports a refused download with its status", async () => {
    const { error } = await download(page, request({ url: `${media.origin}/media/gone.mp4` }));
    expect(error).toBe("Download failed: 404 Not Found");
  });
});

describe("stage in the browser", () => {
  it("says why when the pop-up is blocked and turns multiWindow false for the page", async () => {
    await openFixture(page, "?present-at-load");
    const result = await page.evaluate(async () => {
      const failure = await fixture.presented;
      const caps: PlatformCapabilities = fixture.platform.capabilities;
      return { failure, multiWindow: caps.multiWindow };
    });
    expect(result).toEqual({
      failure: "The browser blocked the stage window. Allow pop-ups for this app, then press Present again.",
      multiWindow: false,
    });
    expect(context.pages()).toHaveLength(1);
  });

  it("opens the stage pop-up on a click and carries stage states and requests between the windows", async () => {
    const popupOpened = page.waitForEvent("popup");
    await page.click("#present");
    const stage = await popupOpened;
    expect(await page.evaluate(() => fixture.presented)).toBe("opened");
    await stage.waitForFunction(() => typeof fixture !== "undefined");
    await stage.evaluate(() => fixture.ready);
    expect(new URL(stage.url()).searchParams.get("stage")).toBe("present");
    expect(await stage.evaluate(() => fixture.platform.isStageWindow())).toBe(true);
    expect(await page.evaluate(() => fixture.platform.isStageWindow())).toBe(false);

    const state: StageState = {
      blank: false,
      kind: "deck",
      itemId: "item1",
      title: "Deck",
      url: null,
      mime: "application/pdf",
      pageCount: 12,
      deckPage: 3,
      cueInMs: null,
      cueOutMs: null,
      stale: false,
    };
    await page.evaluate((s) => fixture.platform.broadcastStage(s), state);
    await stage.waitForFunction(() => fixture.received.length > 0);
    expect(await stage.evaluate(() => fixture.received)).toEqual([state]);
    expect(await page.evaluate(() => fixture.received)).toEqual([state]);

    await stage.evaluate(() => fixture.platform.requestStageState());
    await page.waitForFunction(() => fixture.requests > 0);
    expect(await stage.evaluate(() => fixture.requests)).toBe(0);

    const report = await page.evaluate(() => fixture.platform.windowReport());
    expect(report).toEqual([
      { label: "stage", url: stage.url(), visible: true, title: "", mounted: null },
    ]);
    const closed = await page.evaluate(async () => ({
      outcome: await fixture.platform.closeStageWindow(),
      report: await fixture.platform.windowReport(),
    }));
    expect(closed).toEqual({ outcome: { existed: true, labels: [] }, report: [] });
  });

  it("answers the in-page shortcuts and keeps the browser's own reaction away", async () => {
    const pressed = await page.evaluate(async () => {
      const actions: string[] = [];
      await fixture.platform.registerShortcuts(
        [
          { action: "nextItem", accelerator: "CommandOrControl+Right" },
          { action: "previousItem", accelerator: "CommandOrControl+Left" },
          { action: "blankScreen", accelerator: "CommandOrControl+B" },
        ],
        (a) => actions.push(a),
      );
      (window as unknown as { pressed: string[] }).pressed = actions;
      // Listens after the adapter, so it sees whether the default was stopped.
      const prevented: boolean[] = [];
      window.addEventListener("keydown", (e) => {
        if (e.key !== "Control" && e.key !== "Meta" && e.key !== "Shift") prevented.push(e.defaultPrevented);
      });
      (window as unknown as { prevented: boolean[] }).prevented = prevented;
      return actions;
    });
    expect(pressed).toEqual([]);
    for (const key of ["Control+ArrowRight", "Meta+ArrowLeft", "Control+b", "Control+Shift+B", "b"]) {
      await page.keyboard.press(key);
    }
    expect(await page.evaluate(() => (window as unknown as { pressed: string[] }).pressed)).toEqual([
      "nextItem",
      "previousItem",
      "blankScreen",
    ]);
    expect(await page.evaluate(() => (window as unknown as { prevented: boolean[] }).prevented)).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });
});

describe("secure values in the browser", () => {
  it("keeps tokens out of local storage's plain text and reads them back after a reload", async () => {
    const access = "acc-" + randomBytes(24).toString("hex");
    const refresh = "ref-" + randomBytes(24).toString("hex");
    await page.evaluate(
      async ([a, r]) => {
        await fixture.platform.secureSet("accessToken", a);
        await fixture.platform.secureSet("refreshToken", r);
      },
      [access, refresh],
    );
    const stored = await page.evaluate(() => {
      const all: string[] = [];
      for (let i = 0; i < localStorage.length; i += 1) {
        const key = localStorage.key(i)!;
        all.push(key, localStorage.getItem(key) ?? "");
      }
      return all;
    });
    expect(stored).toContain("kelvor.presenter.secret.accessToken");
    const text = stored.join("\n");
    for (const token of [access, refresh]) {
      expect(text).not.toContain(token);
      expect(text).not.toContain(Buffer.from(token).toString("base64"));
    }

    await page.reload();
    await page.evaluate(() => fixture.ready);
    expect(
      await page.evaluate(async () => [
        await fixture.platform.secureGet("accessToken"),
        await fixture.platform.secureGet("refreshToken"),
      ]),
    ).toEqual([access, refresh]);

    // The key itself cannot be read out of the page.
    const exported = await page.evaluate(async () => {
      const open = indexedDB.open("kelvor-presenter-keys", 1);
      const db: IDBDatabase = await new Promise((done, fail) => {
        open.onsuccess = () => done(open.result);
        open.onerror = () => fail(open.error);
      });
      const get = db.transaction("keys").objectStore("keys").get("secure-values");
      const key: CryptoKey = await new Promise((done) => {
        get.onsuccess = () => done(get.result as CryptoKey);
      });
      db.close();
      return crypto.subtle.exportKey("raw", key).then(
        () => "exported",
        (e: Error) => e.name,
      );
    });
    expect(exported).toBe("InvalidAccessError");
  });
});

describe("the build", () => {
  it("emits the shell bridge as chunks of its own that the browser never loads", async () => {
    const chunks = (await readdir(`${outDir}/assets`)).filter((f) => f.endsWith(".js"));
    for (const name of ["core", "event", "global-shortcut"]) {
      expect(chunks.some((f) => f.startsWith(`${name}-`))).toBe(true);
    }
    const requested = site.requests.filter((p) => BRIDGE_CHUNK.test(p));
    expect(requested).toEqual([]);
  });

  it("starts the interface's own build without loading the shell bridge", async () => {
    const chunks = await readdir(`${INTERFACE_DIST}/assets`);
    expect(chunks.filter((f) => BRIDGE_CHUNK.test(`/${f}`))).toHaveLength(4);
    const app = await serveFolder(INTERFACE_DIST);
    try {
      const tab = await context.newPage();
      await tab.goto(`${app.origin}/`);
      await tab.waitForLoadState("networkidle");
      expect(app.requests.some((p) => p.endsWith(".js"))).toBe(true);
      expect(app.requests.filter((p) => BRIDGE_CHUNK.test(p))).toEqual([]);
    } finally {
      await app.close();
    }
  });
});
