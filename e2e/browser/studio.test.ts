// The studio in Debian's Chromium on the browser build, against the real catalogue server
// seeded with the ci profile and its conversions on: the attention board as the server sees
// it, judging, an altered upload refused and a real one converted and published, and a rep's
// laptop mirroring the new version while the rep sees no studio at all.
//
// The server's ffmpeg waits behind a gate that the test opens, so "converting" can be watched
// for as long as the test needs instead of for however long a short clip takes to encode.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { formatRelative } from "@kelvor/shared";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { openStudioSite, SCREENSHOTS, type StudioSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 240_000, hookTimeout: 400_000 });

const STATE_KEY = "kelvor.presenter.state";
const REFUSED = "Only an administrator can do that.";

let opened: StudioSite;
let gate = "";

beforeAll(async () => {
  opened = await openStudioSite("studio", async (work) => {
    gate = join(work, "gate-open");
    const bin = join(work, "bin");
    await mkdir(bin);
    const ffmpeg = spawnSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).stdout.trim();
    await writeFile(
      join(bin, "ffmpeg"),
      `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.2; done\nexec '${ffmpeg}' "$@"\n`,
    );
    await chmod(join(bin, "ffmpeg"), 0o755);
    return { PATH: `${bin}:${process.env.PATH}` };
  });
});

afterAll(async () => {
  await opened?.close();
});

const account = (role: string) => opened.account(role);
const tokenOf = async (who: { email: string; password: string }) =>
  (await opened.login(who.email, who.password)).body.accessToken;
const api = (token: string, method: string, path: string, body?: unknown) => opened.api(token, method, path, body);
const signedIn = (who: { email: string; password: string }) => opened.signedIn(who);

const railLabels = (page: Page) => page.$$eval(".rail__item", (items) => items.map((i) => i.textContent?.trim() ?? ""));

/** Label, value and note of every stat card. */
const stats = (page: Page) =>
  page.$$eval(".statgrid .stat", (cards) =>
    cards.map((c) => ({
      label: c.querySelector(".stat__label")?.textContent,
      value: Number(c.querySelector(".stat__value")?.textContent),
      warn: c.querySelector(".stat__value")?.classList.contains("warn") ?? false,
      note: c.querySelector(".stat__note")?.textContent,
    })),
  );

/** The labels on screen in one list card, and its badge. */
const listed = (page: Page, title: string) =>
  page.$eval(`section[aria-label="${title}"]`, (card) => ({
    labels: [...card.querySelectorAll(".listrow__label")].map((e) => e.textContent ?? ""),
    metas: [...card.querySelectorAll(".listrow__meta")].map((e) => e.textContent ?? ""),
    badge: card.querySelector(".badge.warn")?.textContent ?? null,
  }));

/** A new item with one version and a committed master of these bytes, by the API alone; answers its id. */
async function uploadThroughApi(token: string, title: string, filename: string, bytes: Buffer): Promise<string> {
  const item = (await api(token, "POST", "/api/items", { title, kind: "video" })).body!.id as string;
  const version = (await api(token, "POST", `/api/items/${item}/versions`, { changelog: "First cut" })).body!.id;
  const ticket = (
    await api(token, "POST", "/api/artifacts/upload", {
      itemId: item,
      versionId: version,
      role: "source",
      filename,
      mime: "video/mp4",
      sizeBytes: bytes.length,
      checksumSha256: createHash("sha256").update(bytes).digest("hex"),
    })
  ).body!;
  const put = await fetch(ticket.uploadUrl, { method: "PUT", headers: { "content-type": "video/mp4" }, body: bytes });
  expect(put.status).toBe(200);
  const committed = await api(token, "POST", `/api/artifacts/${ticket.artifactId}/commit`, {
    durationMs: null,
    width: null,
    height: null,
    pageCount: null,
  });
  expect(committed.status).toBe(200);
  return item;
}

describe("the studio in the browser build", () => {
  it("shows the server's board, judges, refuses an altered upload, converts a real one and a rep mirrors it", async () => {
    const admin = account("admin");
    const adminToken = await tokenOf(admin);

    // Every studio route this screen calls refuses a rep and an operator, whatever is drawn.
    const someItem = (await api(adminToken, "GET", "/api/items?take=200")).body!.items[0].id as string;
    for (const role of ["rep", "operator"]) {
      const token = await tokenOf(account(role));
      for (const [method, path, body] of [
        ["GET", "/api/publish-board"],
        ["GET", `/api/items/${someItem}`],
        ["PATCH", `/api/items/${someItem}`, { tags: { facets: {}, signals: {} } }],
        ["POST", "/api/artifacts/upload", { itemId: someItem, versionId: "x", role: "source", filename: "a.mp4", mime: "video/mp4", sizeBytes: 1, checksumSha256: "0".repeat(64) }],
        ["POST", "/api/artifacts/abc/commit", { durationMs: null, width: null, height: null, pageCount: null }],
      ] as [string, string, unknown?][]) {
        const answer = await api(token, method, path, body);
        expect([role, method, path, answer.status, answer.body?.error]).toEqual([role, method, path, 403, REFUSED]);
      }
    }

    const page = await signedIn(admin);
    expect(await railLabels(page)).toEqual(expect.arrayContaining(["Needs attention", "Catalogue", "Team"]));
    await page.click(".rail__item:has-text('Needs attention')");
    await page.waitForSelector("h1:has-text('Needs attention')");

    // The board shows what the server says, nothing guessed.
    const board = (await api(adminToken, "GET", "/api/publish-board")).body!;
    const unjudged = board.missingSignals.length as number;
    expect(unjudged).toBeGreaterThan(0);
    expect(board.unplayable.length).toBeGreaterThan(0);
    expect(await stats(page)).toEqual([
      // Live for reps is what the manifest lists, which a published item nothing plays of is not.
      { label: "Live for reps", value: board.counts.live, warn: false, note: `${board.counts.draft} draft` },
      {
        label: "Waiting on judgement",
        value: unjudged,
        warn: true,
        note: `${Math.max(0, board.counts.published - unjudged)} of ${board.counts.published} judged`,
      },
      { label: "Live but unplayable", value: board.unplayable.length, warn: true, note: "no file a rep could open" },
      {
        label: "Still converting",
        value: board.derivationsInFlight.length,
        warn: true,
        note: board.derivationsInFlight.length > 0 ? "waiting for a derivative" : expect.any(String),
      },
    ]);
    const titles = (rows: { title?: string; itemTitle?: string }[]) => rows.slice(0, 10).map((r) => r.title ?? r.itemTitle);
    expect((await listed(page, "Waiting on judgement")).labels).toEqual(titles(board.missingSignals));
    expect((await listed(page, "Live but unplayable")).labels).toEqual(titles(board.unplayable));
    expect((await listed(page, "Still converting")).labels).toEqual(titles(board.derivationsInFlight));
    expect((await listed(page, "Conversion problems")).labels).toEqual(titles(board.failedArtifacts));
    if (board.processing.failed > 0) {
      expect(await page.textContent(".studio-board > .error-banner")).toMatch(/^\d+ uploads? failed\. Those bytes/);
    }
    expect(await page.textContent(".studio-board > p.hint:last-of-type")).toBe(
      `Catalogue revision ${board.revision} · last published ${formatRelative(board.lastPublishAt)} · signed in as ${admin.email}`,
    );
    // The main area scrolls on its own: a tall window shows the whole board.
    await page.setViewportSize({ width: 1400, height: 2000 });
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-board.png") });
    await page.setViewportSize({ width: 1400, height: 900 });

    // Judge the first unjudged item: it leaves the list.
    const judged = board.missingSignals[0] as { id: string; title: string };
    await page.click(`section[aria-label="Waiting on judgement"] .listrow__label:text-is("${judged.title}")`);
    await page.waitForSelector(".modal .hint:has-text('Pressing a score again clears it back to unjudged.')");
    await page.click('[role=group][aria-label="Crowd pleaser"] button:text-is("4")');
    await page.click('[role=group][aria-label="Deal closer"] button:text-is("5")');
    expect(await page.textContent('[role=group][aria-label="Deal closer"] .faint')).toBe("5 / 5");
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-judge.png") });
    await page.click(".modal button:text-is('Save judgement')");
    await page.waitForSelector(".modal", { state: "detached" });
    await page.waitForFunction(
      ([t, n]) => {
        const card = document.querySelector('section[aria-label="Waiting on judgement"]');
        const labels = [...(card?.querySelectorAll(".listrow__label") ?? [])].map((e) => e.textContent);
        return !labels.includes(t) && card?.querySelector(".badge.warn")?.textContent === String(n);
      },
      [judged.title, unjudged - 1] as const,
    );
    const signals = (await api(adminToken, "GET", `/api/items/${judged.id}`)).body!.tags.signals;
    expect([signals.crowdPleaser, signals.dealCloser]).toEqual([4, 5]);

    // A live item with nothing to play: open it from the board and give it a master.
    const target = (board.unplayable as { id: string; title: string; reason: string }[]).find((r) => r.reason === "no-upload")!;
    expect(target).toBeDefined();
    await page.click(`section[aria-label="Live but unplayable"] .listrow__label:text-is("${target.title}")`);
    await page.waitForSelector(`.itemeditor h1:text-is("${target.title}")`);

    // Bytes altered on the way: the server's sentence, and nothing committed or published.
    const altered = await readFile(opened.clip);
    altered[altered.length >> 1] ^= 0xff;
    // Both routes stay in place to the end and are switched off by a flag: taking a route away
    // makes Playwright change the interception of every target the page has (its workers
    // too), and once in a few runs that call waited until the browser closed.
    let altering = true;
    await page.route("**/media/**", async (route) => {
      if (!altering || route.request().method() !== "PUT") return route.continue();
      // The browser's file body is not exposed here: send the altered bytes in its place.
      await route.fulfill({ response: await route.fetch({ postData: altered }) });
    });
    // The upload address is asked for once the file is read: held until the bar has been looked at.
    let holdingUpload = true;
    let release: () => void = () => {};
    let reached: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const holding = new Promise<void>((resolve) => (reached = resolve));
    await page.route("**/api/artifacts/upload", async (route) => {
      if (holdingUpload) {
        reached();
        await held;
      }
      await route.continue();
    });
    await page.setInputFiles("input[type=file]", opened.clip);
    // The bar's drawn fill is the percent it announces, once its glide has settled.
    const bar = page.getByRole("progressbar", { name: "Upload progress" });
    await holding;
    // Drawn at full and settled, however long the page takes to draw it; should it
    // stop short, the checks below say where.
    await bar.evaluate(
      (e) =>
        new Promise<void>((settled) => {
          const until = performance.now() + 10_000;
          const look = () => {
            const now = Number(e.getAttribute("aria-valuenow"));
            const fill = e.firstElementChild!.getBoundingClientRect().width / e.getBoundingClientRect().width;
            if ((now === 100 && Math.abs(fill - 1) < 0.005) || performance.now() > until) settled();
            else requestAnimationFrame(look);
          };
          look();
        }),
    );
    const drawn = await bar.evaluate((e) => ({
      now: Number(e.getAttribute("aria-valuenow")),
      line: e.parentElement!.textContent,
      fill: e.firstElementChild!.getBoundingClientRect().width / e.getBoundingClientRect().width,
    }));
    expect(drawn.line).toMatch(new RegExp(`^(Reading the file… |Uploading )${drawn.now}% `));
    expect(drawn.fill).toBeCloseTo(drawn.now / 100, 2);
    // The address is asked for only once every byte is read and hashed.
    expect(drawn.now).toBe(100);
    await page.locator(".masterupload").screenshot({ path: join(SCREENSHOTS, "browser-studio-upload-progress.png") });
    holdingUpload = false;
    release();
    const refusal = await page.waitForSelector(".itemeditor__notice");
    expect(await refusal.textContent()).toMatch(
      /^Storage rejected the upload \(400\): The bytes that arrived do not match the SHA-256 this app computed\. Nothing was kept\. — after \d+:\d\d, with [\d.]+ K?B of [\d.]+ KB \(\d+%\) sent\.$/,
    );
    altering = false;
    const untouched = (await api(adminToken, "GET", `/api/items/${target.id}`)).body!;
    expect(untouched.playableArtifacts ?? 0).toBe(0);

    // A facet pressed and not saved outlives the upload and the reload after it.
    const sector = page.locator('[role=group][aria-label="Sector"] button.chip[aria-pressed="false"]').first();
    const sectorName = (await sector.textContent())!;
    const sectorChip = page.locator(`[role=group][aria-label="Sector"] button.chip:text-is("${sectorName}")`);
    await sectorChip.click();
    expect(await sectorChip.getAttribute("aria-pressed")).toBe("true");
    await page.setInputFiles("input[type=file]", opened.clip);
    await page.waitForSelector(".itemeditor__notice:has-text('Uploaded as')");
    expect(await sectorChip.getAttribute("aria-pressed")).toBe("true");
    expect(await page.locator("button:text-is('Save changes')").isEnabled()).toBe(true);
    expect(await page.textContent(".itemeditor__notice")).toBe(
      "Uploaded as a video (0:02 · 320×240). The server is encoding the 1080p version reps stream — it appears in the library when that is done.",
    );

    // Back on the board it waits on the worker, which is held at the gate.
    await page.click("button:has-text('Back to needs attention')");
    await page.waitForSelector(`section[aria-label="Still converting"] .listrow__label:text-is("${target.title}")`);
    const converting = await listed(page, "Still converting");
    expect(converting.metas[converting.labels.indexOf(target.title)]).toBe(
      "harbour-teaser.mp4 → the 1080p proxy and the thumbnail",
    );

    // A master no tool can read, converted for real once the gate opens.
    const broken = await uploadThroughApi(adminToken, "Unreadable master", "broken.mp4", Buffer.alloc(4096, 7));

    await writeFile(gate, "");
    const deadline = Date.now() + 120_000;
    for (;;) {
      await page.click("button:text-is('Refresh')");
      await page.waitForSelector("button:text-is('Refresh'):not([aria-disabled=true])");
      const now = await listed(page, "Still converting");
      if (!now.labels.includes(target.title)) break;
      if (Date.now() > deadline) throw new Error(`still converting: ${opened.server.log().slice(-2000)}`);
      await page.waitForTimeout(500);
    }
    expect((await listed(page, "Live but unplayable")).labels).not.toContain(target.title);

    // Both of its conversions fail: one row, one problem, the tool's reason without the
    // server's storage paths.
    let failedRow: { error: string } | undefined;
    for (;;) {
      const now = (await api(adminToken, "GET", "/api/publish-board")).body!;
      failedRow = (now.failedArtifacts as { itemId: string; error: string }[]).find((r) => r.itemId === broken);
      if (failedRow?.error.includes("proxy:") && failedRow.error.includes("thumbnail:")) break;
      if (Date.now() > deadline) throw new Error(`no conversion failure: ${opened.server.log().slice(-2000)}`);
      await page.waitForTimeout(500);
    }
    await page.click("button:text-is('Refresh')");
    await page.waitForSelector("button:text-is('Refresh'):not([aria-disabled=true])");
    const settled = (await api(adminToken, "GET", "/api/publish-board")).body!;
    const problems = await listed(page, "Conversion problems");
    const row = problems.metas[problems.labels.indexOf("Unreadable master")];
    expect(row).toMatch(/^broken\.mp4 — proxy: ffmpeg exited with status \d+: .+; thumbnail: ffmpeg exited with status \d+: .+$/);
    expect(row).toContain("Invalid data found when processing input");
    expect(row).not.toContain("/");
    expect(settled.processing.failed + settled.processing.derivationFailed).toBe(settled.failedArtifacts.length);
    expect(problems.badge).toBe(String(settled.failedArtifacts.length));
    if (settled.derivationsInFlight.length === 0) {
      const n = settled.failedArtifacts.length;
      expect((await stats(page))[3].note).toBe(n === 1 ? "1 problem" : `${n} problems`);
    }
    await page.setViewportSize({ width: 1400, height: 2000 });
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-board-conversion-failed.png") });
    await page.setViewportSize({ width: 1400, height: 900 });

    // A rep's laptop mirrors the new version; the rep sees no studio.
    const manifest = (await api(adminToken, "GET", "/api/sync/manifest")).body!;
    const entry = (manifest.items as any[]).find((i) => i.itemId === target.id);
    expect(entry).toBeDefined();
    const proxy = (entry.artifacts as any[]).find((a) => a.role === "proxy");
    expect(entry.presentationArtifactId).toBe(proxy.id);

    const rep = await signedIn(account("rep"));
    const labels = await railLabels(rep);
    for (const studio of ["Needs attention", "Catalogue", "Team"]) expect(labels).not.toContain(studio);
    await rep.waitForFunction(
      ([key, id, version]) => {
        const doc = JSON.parse(localStorage.getItem(key) ?? "{}");
        return doc.local?.versions?.[id]?.state === "ready" && doc.local.versions[id].versionId === version;
      },
      [STATE_KEY, target.id, entry.currentVersionId] as const,
      { timeout: 60_000 },
    );
    const doc = JSON.parse((await rep.evaluate((key) => localStorage.getItem(key), STATE_KEY))!);
    expect(doc.blobs[target.id].artifactId).toBe(proxy.id);
  });

  it("two administrators on one item: the later save is refused, keeps its edits and loads the earlier one's", async () => {
    const admin = account("admin");
    const token = await tokenOf(admin);
    const items = (await api(token, "GET", "/api/items?take=200")).body!.items as { id: string; title: string; status: string }[];
    const target = items.find((i) => i.status === "draft" && items.filter((j) => j.title === i.title).length === 1)!;
    expect(target).toBeDefined();

    const page = await signedIn(admin);
    await page.click(".rail__item:has-text('Catalogue')");
    await page.click(`.mcard:has(.mcard__title:text-is("${target.title}"))`);
    await page.waitForSelector(`.itemeditor h1:text-is("${target.title}")`);
    await page.getByLabel("Summary").fill("For the spring pitch, from this screen");

    // Another administrator renames it meanwhile.
    const renamed = `${target.title} (final)`;
    expect((await api(token, "PATCH", `/api/items/${target.id}`, { title: renamed })).status).toBe(200);

    await page.click("button:text-is('Save changes')");
    const conflict = await page.waitForSelector(".itemeditor__conflict");
    expect(await conflict.textContent()).toContain("Someone else changed this item since you opened it");
    expect(await page.getByLabel("Summary").inputValue()).toBe("For the spring pitch, from this screen");
    expect(await page.getByLabel("Title").inputValue()).toBe(target.title);
    expect((await api(token, "GET", `/api/items/${target.id}`)).body!.summary).toBeNull();
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-changed-since.png") });

    await page.click("button:text-is('Load their changes')");
    await page.waitForSelector(".itemeditor__conflict", { state: "detached" });
    expect(await page.getByLabel("Title").inputValue()).toBe(renamed);
    expect(await page.getByLabel("Summary").inputValue()).toBe("For the spring pitch, from this screen");
    await page.click("button:text-is('Save changes')");
    await page.waitForSelector(".itemeditor__notice:text-is('Saved. Reps pick this up on their next sync.')");
    const saved = (await api(token, "GET", `/api/items/${target.id}`)).body!;
    expect([saved.title, saved.summary]).toEqual([renamed, "For the spring pitch, from this screen"]);
  });

  it("two administrators judging one item: the later save is refused, takes the earlier score and keeps both", async () => {
    const admin = account("admin");
    const token = await tokenOf(admin);
    const board = (await api(token, "GET", "/api/publish-board")).body!;
    const target = board.missingSignals[0] as { id: string; title: string };
    expect(target).toBeDefined();

    const openJudge = async () => {
      const page = await signedIn(admin);
      await page.click(".rail__item:has-text('Needs attention')");
      await page.click(`section[aria-label="Waiting on judgement"] .listrow__label:text-is("${target.title}")`);
      await page.waitForSelector(".modal .hint:has-text('Pressing a score again clears it back to unjudged.')");
      return page;
    };
    const first = await openJudge();
    const second = await openJudge();
    const score = (page: Page, label: string) => page.textContent(`[role=group][aria-label="${label}"] .faint`);

    await first.click('[role=group][aria-label="Crowd pleaser"] button:text-is("4")');
    await first.click(".modal button:text-is('Save judgement')");
    await first.waitForSelector(".modal", { state: "detached" });

    await second.click('[role=group][aria-label="Deal closer"] button:text-is("3")');
    await second.click(".modal button:text-is('Save judgement')");
    await second.waitForSelector(".modal [role=alert]:has-text('Their changes are loaded: save again to keep your scores.')");
    expect([await score(second, "Crowd pleaser"), await score(second, "Deal closer")]).toEqual(["4 / 5", "3 / 5"]);
    // The keyboard stays in the dialog, on the save that is asked for again.
    await second.waitForFunction(() => document.activeElement?.textContent === "Save judgement");
    await second.mouse.move(0, 0);
    await second.screenshot({ path: join(SCREENSHOTS, "browser-studio-judged-meanwhile.png") });

    await second.click(".modal button:text-is('Save judgement')");
    await second.waitForSelector(".modal", { state: "detached" });
    const signals = (await api(token, "GET", `/api/items/${target.id}`)).body!.tags.signals;
    expect([signals.crowdPleaser, signals.dealCloser]).toEqual([4, 3]);
  });
});
