// Two administrators on one item in the browser build, against the real catalogue server: one
// edits the summary in the item editor while the other saves a summary and a title of their own
// through the server. Whatever read then brings the other's change to the editor (the re-read
// while a conversion is pending, the read after "Open a new version", the read after an
// upload), the title comes in silently, and no save goes out over their summary until the
// editor has named it and "Load their changes" has been pressed. In the judge dialog, a score
// pressed back to its value read takes theirs, and a score both set is named with both values.
// Edits not saved yet stay through "Remove from catalogue" and through a slow save.
//
// Conversions are off on this server, so a committed video master stays pending for as long as
// the test needs.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { openStudioSite, SCREENSHOTS, type StudioSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 180_000, hookTimeout: 400_000 });

let opened: StudioSite;
let here: { email: string; password: string };
let there = "";

beforeAll(async () => {
  opened = await openStudioSite("studio-edits", async () => ({ DERIVATIONS: "off" }));
  here = opened.account("admin");
  const other = opened.account("super_admin");
  there = (await opened.login(other.email, other.password)).body.accessToken;
});

afterAll(async () => {
  await opened?.close();
});

const api = (method: string, path: string, body?: unknown) => opened.api(there, method, path, body);

/** Sends a file into a version by the API alone, as another laptop would; answers the artifact's id. */
async function sendFile(itemId: string, versionId: string, role: string, filename: string, mime: string, bytes: Buffer) {
  const ticket = (
    await api("POST", "/api/artifacts/upload", {
      itemId,
      versionId,
      role,
      filename,
      mime,
      sizeBytes: bytes.length,
      checksumSha256: createHash("sha256").update(bytes).digest("hex"),
    })
  ).body!;
  const put = await fetch(ticket.uploadUrl, { method: "PUT", headers: { "content-type": mime }, body: bytes });
  expect(put.status).toBe(200);
  const committed = await api("POST", `/api/artifacts/${ticket.artifactId}/commit`, {
    durationMs: null,
    width: null,
    height: null,
    pageCount: null,
  });
  expect(committed.status).toBe(200);
  return ticket.artifactId as string;
}

/** A new item with one version; answers its id and the version's. */
async function newItem(title: string): Promise<{ id: string; version: string }> {
  const id = (await api("POST", "/api/items", { title, kind: "video" })).body!.id as string;
  const version = (await api("POST", `/api/items/${id}/versions`, { changelog: "First cut" })).body!.id as string;
  return { id, version };
}

/** The item opened in the editor from the catalogue, in a laptop of its own; the PATCHes it sends are counted. */
async function openInEditor(title: string): Promise<{ page: Page; saves: () => number }> {
  const page = await opened.signedIn(here);
  let saves = 0;
  page.on("request", (r) => {
    if (r.method() === "PATCH" && r.url().includes("/api/items/")) saves += 1;
  });
  await page.click(".rail__item:has-text('Catalogue')");
  await page.click(`.mcard:has(.mcard__title:text-is("${title}"))`);
  await page.waitForSelector(`.itemeditor h1:text-is("${title}")`);
  return { page, saves: () => saves };
}

const CLASH =
  "Someone else changed Summary since you opened this item, and so did you. Nothing is saved until you load their changes; your edits stay here.";

/**
 * With the summary edited here and their summary and title saved there, `read` makes the editor
 * read the item again: the title comes in, and their summary waits, named, for "Load their changes".
 */
async function theirChangeWaitsForThem(
  item: { id: string; title: string },
  read: (page: Page) => Promise<void>,
  picture: string,
): Promise<void> {
  const { page, saves } = await openInEditor(item.title);
  await page.getByLabel("Summary").fill("Mine, for the spring pitch");
  const theirTitle = `${item.title} (final)`;
  expect((await api("PATCH", `/api/items/${item.id}`, { title: theirTitle, summary: "Theirs, for the autumn pitch" })).status).toBe(200);

  await read(page);
  await page.waitForSelector(`.itemeditor__conflict p:text-is("${CLASH}")`);
  expect(await page.getByLabel("Title").inputValue()).toBe(theirTitle);
  expect(await page.getByLabel("Summary").inputValue()).toBe("Mine, for the spring pitch");
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(SCREENSHOTS, picture) });

  // Neither a save nor a publication goes out over their summary (Save says it refuses, and
  // is pressed all the same).
  expect(await page.getAttribute("button:text-is('Save changes')", "aria-disabled")).toBe("true");
  await page.click("button:text-is('Save changes')", { force: true });
  await page.click("button:text-is('Publish to reps')", { force: true });
  // A save would have been sent from the press itself; one more turn of the page's loop lets it show.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
  expect(saves()).toBe(0);
  expect((await api("GET", `/api/items/${item.id}`)).body!.summary).toBe("Theirs, for the autumn pitch");

  await page.click("button:text-is('Load their changes')");
  await page.waitForSelector(
    ".itemeditor__notice:text-is('Their changes are loaded. Where you both changed a field (Summary), yours is on screen; save to keep it.')",
  );
  await page.click("button:text-is('Save changes')");
  await page.waitForSelector(".itemeditor__notice:text-is('Saved. Reps pick this up on their next sync.')");
  const saved = (await api("GET", `/api/items/${item.id}`)).body!;
  expect([saved.title, saved.summary]).toEqual([theirTitle, "Mine, for the spring pitch"]);
}

describe("two administrators on one item while the editor reads it again", () => {
  it("while its conversion is pending, and the cover keeps its address from read to read", async () => {
    const title = "Harbour teaser, pending";
    const { id, version } = await newItem(title);
    const cover = join(opened.work, "cover.png");
    const made = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "color=c=teal:s=320x180", "-frames:v", "1", cover]);
    expect(made.status).toBe(0);
    const thumbnail = await sendFile(id, version, "thumbnail", "cover.png", "image/png", await readFile(cover));
    await sendFile(id, version, "source", "harbour-teaser.mp4", "video/mp4", await readFile(opened.clip));
    expect((await api("GET", `/api/items/${id}`)).body!.converting).toBe(true);

    let reads = 0;
    let coverFetches = 0;
    await theirChangeWaitsForThem(
      { id, title },
      async (page) => {
        page.on("request", (r) => {
          if (r.method() === "GET" && r.url().endsWith(`/api/items/${id}`)) reads += 1;
          if (r.url().includes(`/media/${thumbnail}`)) coverFetches += 1;
        });
        // Nothing to press: the editor reads the item again on its own while it converts.
        await page.waitForSelector(".filebox__cover img");
        await page.waitForFunction(() => (document.querySelector(".filebox__cover img") as HTMLImageElement).complete);
        const src = await page.getAttribute(".filebox__cover img", "src");
        await vi.waitFor(() => expect(reads).toBeGreaterThanOrEqual(2), { timeout: 30_000, interval: 200 });
        expect(await page.getAttribute(".filebox__cover img", "src")).toBe(src);
      },
      "browser-studio-changed-while-converting.png",
    );
    expect(coverFetches).toBeLessThanOrEqual(1);
  });

  it("after Open a new version", async () => {
    const title = "Harbour teaser, new version";
    const { id } = await newItem(title);
    await theirChangeWaitsForThem(
      { id, title },
      async (page) => {
        await page.fill('input[aria-label="What changed, in one line"]', "Second cut, shorter");
        await page.click("button:text-is('Open a new version')");
        await page.waitForSelector(".itemeditor__notice:text-is('Version 2 opened. Upload a file into it.')");
      },
      "browser-studio-changed-before-new-version.png",
    );
  });

  it("after an upload", async () => {
    const title = "Harbour teaser, upload";
    const { id } = await newItem(title);
    await theirChangeWaitsForThem(
      { id, title },
      async (page) => {
        await page.setInputFiles("input[type=file]", opened.clip);
        await page.waitForSelector(".itemeditor__notice:has-text('Uploaded as')");
      },
      "browser-studio-changed-before-upload.png",
    );
  });
});

describe("edits not saved yet", () => {
  it("stay through Remove from catalogue, and are saved after it", async () => {
    const title = "Harbour teaser, removed with edits";
    const { id } = await newItem(title);
    const { page } = await openInEditor(title);
    await page.getByLabel("Summary").fill("Ninety seconds on the waterfront");
    await page.getByLabel("Deal closer").selectOption("4");
    await page.click("button:text-is('Remove from catalogue')");
    await page.click(".banner.confirm button:text-is('Remove it')");
    await page.waitForSelector("button:text-is('Put back in the catalogue')");
    expect(await page.textContent(".itemeditor__notice")).toBe(
      "Removed from the catalogue. Reps stop seeing it on their next sync. Nothing was deleted — the files and the watch history are kept.",
    );
    expect(await page.getByLabel("Summary").inputValue()).toBe("Ninety seconds on the waterfront");
    expect(await page.getByLabel("Deal closer").inputValue()).toBe("4");
    expect(await page.getAttribute("button:text-is('Save changes')", "aria-disabled")).toBe("false");
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-removed-with-edits.png") });

    await page.click("button:text-is('Save changes')");
    await page.waitForSelector("button:text-is('Saved')");
    const saved = (await api("GET", `/api/items/${id}`)).body!;
    expect([saved.status, saved.summary, saved.tags.signals.dealCloser]).toEqual(["archived", "Ninety seconds on the waterfront", 4]);
    expect(await page.textContent(".itemeditor__notice")).toBe(
      "Saved. This item is out of the catalogue, so reps do not see it; put it back and publish it when they should.",
    );
  });

  it("typed while a slow save runs stay, still to be saved", async () => {
    const title = "Harbour teaser, slow save";
    const { id } = await newItem(title);
    const { page } = await openInEditor(title);
    // The server's answer to the first save waits until the title has been typed.
    let release = () => {};
    const typed = new Promise<void>((done) => {
      release = done;
    });
    let held = false;
    await page.route(`**/api/items/${id}`, async (route) => {
      if (route.request().method() === "PATCH" && !held) {
        held = true;
        const answer = await route.fetch();
        await typed;
        await route.fulfill({ response: answer });
        return;
      }
      await route.continue();
    });
    await page.getByLabel("Summary").fill("First line");
    await page.click("button:text-is('Save changes')");
    await page.waitForSelector("button:text-is('Saving…')");
    await page.getByLabel("Title").fill(`${title}, 60s`);
    release();
    await page.waitForSelector(".itemeditor__notice:text-is('Saved. Reps pick this up on their next sync.')");
    expect(await page.getByLabel("Title").inputValue()).toBe(`${title}, 60s`);
    expect(await page.getByLabel("Summary").inputValue()).toBe("First line");
    expect((await api("GET", `/api/items/${id}`)).body!.title).toBe(title);

    await page.click("button:text-is('Save changes')");
    await page.waitForSelector("button:text-is('Saved')");
    const saved = (await api("GET", `/api/items/${id}`)).body!;
    expect([saved.title, saved.summary]).toEqual([`${title}, 60s`, "First line"]);
  });
});

describe("two administrators judging one item", () => {
  it("a score pressed back to its value read is no judgement, and a score both set is named", async () => {
    const board = (await api("GET", "/api/publish-board")).body!;
    const target = board.missingSignals[0] as { id: string; title: string };
    expect(target).toBeDefined();
    const page = await opened.signedIn(here);
    await page.click(".rail__item:has-text('Needs attention')");
    await page.click(`section[aria-label="Waiting on judgement"] .listrow__label:text-is("${target.title}")`);
    await page.waitForSelector(".modal .hint:has-text('Pressing a score again clears it back to unjudged.')");
    const chip = (label: string, v: number) => `[role=group][aria-label="${label}"] button:text-is("${v}")`;
    const score = (label: string) => page.textContent(`[role=group][aria-label="${label}"] .faint`);

    // Here: Crowd pleaser 3 pressed twice, back to not judged (nothing to save), and Deal closer 2. There: 4 and 5.
    await page.click(chip("Crowd pleaser", 3));
    await page.click(chip("Crowd pleaser", 3));
    expect(await page.getAttribute(".modal button:text-is('Saved')", "aria-disabled")).toBe("true");
    await page.click(chip("Deal closer", 2));
    const read = (await api("GET", `/api/items/${target.id}`)).body!;
    const theirs = { ...read.tags, signals: { ...read.tags.signals, crowdPleaser: 4, dealCloser: 5 } };
    expect((await api("PATCH", `/api/items/${target.id}`, { tags: theirs })).status).toBe(200);

    await page.click(".modal button:text-is('Save judgement')");
    const alert = await page.waitForSelector(".modal [role=alert]");
    expect(await alert.textContent()).toBe(
      "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded: save again to keep your scores. Deal closer: they set 5; yours, 2, is on screen.",
    );
    expect([await score("Crowd pleaser"), await score("Deal closer")]).toEqual(["4 / 5", "2 / 5"]);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-judged-both.png") });

    await page.click(".modal button:text-is('Save judgement')");
    await page.waitForSelector(".modal", { state: "detached" });
    const signals = (await api("GET", `/api/items/${target.id}`)).body!.tags.signals;
    expect([signals.crowdPleaser, signals.dealCloser]).toEqual([4, 2]);
  });
});
