// A master replaced within the version reps are handed, on a server that converts: the rep's
// laptop has mirrored the item's proxy; an administrator commits a new master into that same
// version. While it waits for its conversion (the server is started without ffmpeg), a pass
// leaves the laptop on the file it has. Once the new proxy is made, the next pass replaces the
// laptop's copy with it, and the card's length and size describe the file that now plays.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { formatBytes, formatDurationMs } from "@kelvor/shared";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { GiveUp, waitFor } from "./harness/processes.js";
import { submitForm } from "./harness/page.js";

const CONVERTING = { DERIVATIONS: "on" };

interface Artifact {
  id: string;
  role: string;
  sizeBytes: number;
  checksumSha256: string;
  durationMs: number | null;
}
interface Entry {
  itemId: string;
  currentVersionId: string;
  presentationArtifactId: string;
  payloadBytes: number;
  runtimeMs: number;
  artifacts: Artifact[];
}
interface Laptop {
  status: string;
  error: string | null;
  sync: { running: boolean; passes: number };
  local: { lastSyncAt: string | null };
  manifest: { items: Entry[] } | null;
  blobs: Record<string, { handle: string; artifactId: string; checksumSha256: string }>;
}

const laptop = (d: Desktop) =>
  d.main.run(() => (window.__KELVOR_AUTOMATION__ as { state(): unknown }).state()) as Promise<Laptop>;

/** The blob store's rows for one item, as the shell recorded them in presenter.db. */
function storedRows(d: Desktop, itemId: string): Array<{ artifactId: string; checksum: string }> {
  const run = spawnSync(
    "sqlite3",
    ["-separator", " ", join(d.dataDir, "presenter.db"), `SELECT artifact_id, checksum_sha256 FROM blobs WHERE item_id = '${itemId}'`],
    { encoding: "utf8" },
  );
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  return run.stdout
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [artifactId, checksum] = line.split(" ");
      return { artifactId: artifactId!, checksum: checksum! };
    });
}

const sha256 = async (path: string) => createHash("sha256").update(await readFile(path)).digest("hex");

/** The card's corner note and its line under the title. */
const cardText = (d: Desktop, itemId: string) =>
  d.main.run((id: string) => {
    const card = document.querySelector(`[data-card="${id}"]`);
    if (!card) return null;
    return {
      length: card.querySelector(".mcard__pill")?.textContent ?? null,
      sub: card.querySelector(".mcard__sub")?.textContent ?? "",
    };
  }, itemId);

describe("a master replaced in the version reps are handed, in the desktop shell", () => {
  desktopTest(
    "the laptop keeps its copy while the new master converts and takes the new proxy once it is made",
    async (d) => {
      const server = d.server!;
      const { accounts } = JSON.parse(await readFile(join(server.dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: SeededAccount[];
      };
      const usable = (role: string) => accounts.find((a) => a.role === role && a.active && !a.mustChangePassword)!;
      const signIn = async (account: SeededAccount) => {
        const res = await fetch(`${server.origin}/api/auth/login`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ email: account.email, password: account.password, deviceName: "e2e", platform: "linux", appVersion: "0.1.15" }),
        });
        expect(res.status).toBe(200);
        return ((await res.json()) as { accessToken: string }).accessToken;
      };
      const as = (token: string) => async (method: string, path: string, body?: unknown) => {
        const res = await fetch(server.origin + path, {
          method,
          headers: { authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) },
          body: body ? JSON.stringify(body) : undefined,
        });
        return { status: res.status, body: (await res.json()) as any };
      };
      const admin = as(await signIn(usable("admin")));
      const rep = usable("rep");
      const repApi = as(await signIn(rep));
      const handed = async (itemId: string) =>
        ((await repApi("GET", "/api/sync/manifest")).body.items as Entry[]).find((i) => i.itemId === itemId) ?? null;
      /** The item's entry once nothing of it converts any more (its proxy and its cover are separate jobs). */
      const settled = async (itemId: string) =>
        (await admin("GET", `/api/items/${itemId}`)).body.converting === false ? handed(itemId) : null;

      const clip = (name: string, source: string) => {
        const path = join(d.tmp, name);
        const made = spawnSync("ffmpeg", [
          "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
          "-c:v", "libx264", "-pix_fmt", "yuv420p", path,
        ], { encoding: "utf8" });
        expect(made.status, made.stderr).toBe(0);
        return path;
      };
      const commitMaster = async (itemId: string, versionId: string, path: string, filename: string) => {
        const bytes = await readFile(path);
        const ticket = (
          await admin("POST", "/api/artifacts/upload", {
            itemId,
            versionId,
            role: "source",
            filename,
            mime: "video/mp4",
            sizeBytes: bytes.length,
            checksumSha256: createHash("sha256").update(bytes).digest("hex"),
          })
        ).body;
        expect((await fetch(ticket.uploadUrl, { method: "PUT", headers: { "content-type": "video/mp4" }, body: bytes })).status).toBe(200);
        const committed = await admin("POST", `/api/artifacts/${ticket.artifactId}/commit`, {
          durationMs: null,
          width: null,
          height: null,
          pageCount: null,
        });
        expect(committed.status).toBe(200);
      };

      const title = "Harbour walk, recut in place";
      const { itemId, versionId, first } = await d.step("publish a video item and wait for its proxy", async () => {
        const itemId = (await admin("POST", "/api/items", { title, kind: "video" })).body.id as string;
        const versionId = (await admin("POST", `/api/items/${itemId}/versions`, { changelog: "First cut" })).body.id as string;
        await commitMaster(itemId, versionId, clip("first.mp4", "testsrc=size=160x120:rate=10:duration=2"), "first.mp4");
        expect((await admin("PATCH", `/api/items/${itemId}`, { status: "published" })).status).toBe(200);
        const first = await waitFor("the item's proxy and cover to be handed to reps", () => settled(itemId), 120_000, 250);
        return { itemId, versionId, first };
      });
      expect(first.currentVersionId).toBe(versionId);
      const oldProxy = first.artifacts.find((a) => a.id === first.presentationArtifactId)!;
      expect(oldProxy.role).toBe("proxy");

      await d.step("sign in as a rep", async () => {
        await waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null), 20_000);
        await submitForm(d.main, { "login-email": rep.email, "login-password": rep.password });
      });
      const mirrored = await d.step("wait for the laptop to hold the item's proxy", () =>
        waitFor(
          "the proxy on the laptop",
          async () => {
            const s = await laptop(d);
            return s.status === "ready" && !s.sync.running && s.blobs[itemId]?.artifactId === oldProxy.id ? s : null;
          },
          120_000,
          250,
        ),
      );
      const oldCopy = mirrored.blobs[itemId]!;
      expect(oldCopy.checksumSha256).toBe(oldProxy.checksumSha256);
      expect(await sha256(oldCopy.handle)).toBe(oldProxy.checksumSha256);
      await d.step("find the item in the library", () =>
        d.main.run((t: string) => {
          const input = document.querySelector<HTMLInputElement>('input[type="search"]')!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, t);
          input.dispatchEvent(new Event("input", { bubbles: true }));
        }, title),
      );
      const oldCard = { length: formatDurationMs(first.runtimeMs), sub: formatBytes(first.payloadBytes) };
      await d.step("its card describes the first proxy", () =>
        waitFor("the card", async () => {
          const card = await cardText(d, itemId);
          return card && card.length === oldCard.length && card.sub.includes(` · ${oldCard.sub}`) ? card : null;
        }),
      );

      /** Presses the mirror chip, as a rep does, and waits for that pass to have read and applied the catalogue. */
      const syncNow = async () => {
        const before = await waitFor("no pass running", async () => {
          const s = await laptop(d);
          return s.sync.running ? null : s;
        }, 60_000, 100);
        await d.main.run(() => document.querySelector<HTMLButtonElement>(".mirrorchip button")!.click());
        return waitFor(
          "the pass to end, the catalogue applied",
          async () => {
            const s = await laptop(d);
            if (s.sync.running || s.sync.passes === before.sync.passes) return null;
            if (s.local.lastSyncAt === before.local.lastSyncAt) throw new GiveUp(`the pass failed: ${s.error}`);
            return s;
          },
          120_000,
          100,
        );
      };

      // The server converts nothing while ffmpeg is not on its path: the new master waits.
      await d.step("start the server where it cannot convert", () =>
        d.restartServer({ ...CONVERTING, PATH: join(d.tmp, "no-programs") }),
      );
      await d.step("commit a new master into the item's current version", async () => {
        await commitMaster(itemId, versionId, clip("second.mp4", "testsrc=size=320x240:rate=10:duration=4"), "second.mp4");
        const detail = (await admin("GET", `/api/items/${itemId}`)).body;
        expect([detail.converting, detail.currentVersion.id]).toEqual([true, versionId]);
        expect(await handed(itemId)).toEqual(first);
      });
      const whileConverting = await d.step("sync while it converts", syncNow);
      const entry = whileConverting.manifest!.items.find((i) => i.itemId === itemId)!;
      expect(entry.presentationArtifactId).toBe(oldProxy.id);
      expect(whileConverting.blobs[itemId]).toEqual(oldCopy);
      expect(await sha256(oldCopy.handle)).toBe(oldProxy.checksumSha256);
      expect(storedRows(d, itemId)).toEqual([{ artifactId: oldProxy.id, checksum: oldProxy.checksumSha256 }]);
      expect(await cardText(d, itemId)).toMatchObject({ length: oldCard.length });

      await d.step("start the server with its converter", () => d.restartServer(CONVERTING));
      const second = await d.step("wait for the new proxy to be handed", () =>
        waitFor(
          "the new proxy in the manifest",
          async () => {
            const e = await settled(itemId);
            return e && e.presentationArtifactId !== oldProxy.id ? e : null;
          },
          120_000,
          250,
        ),
      );
      expect(second.currentVersionId).toBe(versionId);
      const newProxy = second.artifacts.find((a) => a.id === second.presentationArtifactId)!;
      expect(newProxy.role).toBe("proxy");
      expect(newProxy.durationMs).toBeGreaterThanOrEqual(3900);
      expect(second.runtimeMs).toBe(newProxy.durationMs);

      const after = await d.step("sync once it is made", syncNow);
      const newCopy = after.blobs[itemId]!;
      expect(newCopy).toMatchObject({ artifactId: newProxy.id, checksumSha256: newProxy.checksumSha256 });
      expect(await sha256(newCopy.handle)).toBe(newProxy.checksumSha256);
      expect(storedRows(d, itemId)).toContainEqual({ artifactId: newProxy.id, checksum: newProxy.checksumSha256 });

      const newCard = { length: formatDurationMs(second.runtimeMs), sub: formatBytes(second.payloadBytes) };
      expect(newCard).not.toEqual(oldCard);
      await d.step("its card describes the new proxy", async () => {
        const card = await waitFor("the card", () => cardText(d, itemId));
        expect(card.length).toBe(newCard.length);
        expect(card.sub).toContain(` · ${newCard.sub}`);
      });
    },
    { serverSettings: CONVERTING, timeout: 300_000 },
  );
});
