// The presenting session as the end-to-end tests and the stage benchmark
// reach it: signed in as a rep, mirrored, and driven through the automation
// build's page handle (`window.__KELVOR_AUTOMATION__`).
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Desktop } from "./desktop.js";
import { waitFor } from "./processes.js";
import type { BrowsingContext } from "./webdriver.js";
import { submitForm } from "./page.js";

export interface PageItem {
  itemId: string;
  title: string;
  kind: "video" | "image" | "deck";
  clientName: string | null;
}

/** The parts of the main window's state that the tests read. */
export interface PageState {
  status: string;
  error: string | null;
  notice: string | null;
  stageUrl: string | null;
  sync: { running: boolean };
  presenting: { active: boolean; index: number; blank: boolean; deckPage: number; queue: string[] };
  manifest: { items: PageItem[] } | null;
  blobs: Record<string, unknown>;
}

export interface HeldState {
  blank: boolean;
  itemId: string | null;
  url: string | null;
  kind: string | null;
  deckPage: number;
}

export interface WindowRow {
  label: string;
  url: string;
  visible: boolean;
  title: string;
  mounted: boolean | null;
}

export const pageState = (page: BrowsingContext) =>
  page.run(() => (window.__KELVOR_AUTOMATION__ as { state(): unknown }).state()) as Promise<PageState>;

export const stageHeld = (page: BrowsingContext) =>
  page.run(() => (window.__KELVOR_AUTOMATION__ as { stageHeld(): unknown }).stageHeld()) as Promise<HeldState>;

export const windowReport = (page: BrowsingContext) =>
  page.run(() => window.__SHELL_BRIDGE__.invoke("window_report")) as Promise<WindowRow[]>;

/** Calls one presenting operation in the main window and waits for it. */
export function presenting(page: BrowsingContext, operation: string, ...args: unknown[]): Promise<unknown> {
  return page.run(
    (name: string, given: unknown[]) => {
      const ops = (window.__KELVOR_AUTOMATION__ as { presenting: Record<string, (...a: unknown[]) => unknown> })
        .presenting;
      return ops[name]!(...given);
    },
    operation,
    args,
  );
}

/**
 * Signs in as an active rep of the seeded catalogue and waits until the
 * mirror pass has ended with an item of each kind on the laptop; answers the
 * state then and the first video, image and deck.
 */
export async function signedInAndMirrored(
  d: Desktop,
): Promise<{ state: PageState; video: PageItem; image: PageItem; deck: PageItem }> {
  const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
    accounts: Array<{ email: string; password: string; role: string; active: boolean; mustChangePassword: boolean }>;
  };
  const rep = seeded.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
  await d.step("wait for the sign-in form", () =>
    waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null)),
  );
  await d.step("sign in as a rep", () => submitForm(d.main, { "login-email": rep.email, "login-password": rep.password }));
  return d.step("wait for a video, an image and a deck to be on the laptop", () =>
    waitFor(
      "the mirror pass to bring one item of each kind",
      async () => {
        const s = await pageState(d.main);
        if (s.status !== "ready" || !s.manifest || s.sync.running) return null;
        const pick = (kind: PageItem["kind"]) => s.manifest!.items.find((i) => i.kind === kind && s.blobs[i.itemId]);
        const [video, image, deck] = [pick("video"), pick("image"), pick("deck")];
        return video && image && deck ? { state: s, video, image, deck } : null;
      },
      90_000,
      250,
    ),
  );
}

/** The main window's state, once `ready` says it is what the step waits for. */
export function mainUntil(d: Desktop, what: string, ready: (s: PageState) => boolean): Promise<PageState> {
  return waitFor(
    what,
    async () => {
      const s = await pageState(d.main);
      return ready(s) ? s : null;
    },
    20_000,
    100,
  );
}
