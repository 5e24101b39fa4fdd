// Where the focus goes after every action of the library and the studio that disables or takes
// away its own control, done from the keyboard against the real catalogue server with every
// answer held back a little, as a slow network would: the walk lists each action and where the
// focus ended, and fails when it ended on the page's body, or fell there while the action ran.
// An action added to the interface belongs in this walk.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { auditor, focused, GOOD, isFocused, railEntry, tabTo } from "./accessibilityWalk";
import { openStudioSite, type StudioSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 400_000, hookTimeout: 400_000 });

let opened: StudioSite;
beforeAll(async () => {
  opened = await openStudioSite("accessibility-focus");
});
afterAll(async () => {
  await opened?.close();
});

/** Longer than a few frames: a control disabled while its request runs would lose the focus. */
const ANSWER_DELAY_MS = 120;

async function slowAnswers(page: Page): Promise<void> {
  await page.route(`${opened.server.baseUrl}/api/**`, async (route) => {
    await new Promise((done) => setTimeout(done, ANSWER_DELAY_MS));
    await route.continue().catch(() => undefined);
  });
}

/** Watches the focus every 5 ms from now on: whether it has been on the body since the last look. */
async function watchFocus(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { fellToBody: boolean };
    w.fellToBody = false;
    setInterval(() => {
      if (document.activeElement === null || document.activeElement === document.body) w.fellToBody = true;
    }, 5);
  });
}

function walker(page: Page) {
  const lines: string[] = [];
  const faults: string[] = [];
  return {
    /** Runs one action (`run`), waits until it has ended (`ended`), and notes where the focus is. */
    async action(label: string, run: () => Promise<unknown>, ended: () => Promise<unknown>) {
      await page.evaluate(() => {
        (window as unknown as { fellToBody: boolean }).fellToBody = false;
      });
      await run();
      await ended();
      // A handoff made after the answer is drawn: two frames more before looking.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const where = await focused(page);
      const fell = await page.evaluate(() => (window as unknown as { fellToBody: boolean }).fellToBody);
      lines.push(`${label} → ${where}${fell ? " (fell to the body meanwhile)" : ""}`);
      console.log(lines.at(-1));
      if (where === "body") faults.push(`${label}: the focus ended on the body`);
      if (fell) faults.push(`${label}: the focus fell to the body while it ran`);
    },
    check(name: string) {
      console.log(`${name}, where the focus ended:\n  ${lines.join("\n  ")}`);
      expect(faults).toEqual([]);
    },
  };
}

/**
 * Tabs to `selector` and presses Enter on it. Tab past the page's last control takes the focus
 * into the browser's own toolbar, which the page sees as its body: what the focus did on the
 * way there is not the action's.
 */
async function press(page: Page, selector: string): Promise<void> {
  await tabTo(page, selector);
  await page.evaluate(() => {
    (window as unknown as { fellToBody: boolean }).fellToBody = false;
  });
  await page.keyboard.press("Enter");
}

describe("the focus after every action that takes its own control away", () => {
  it("in the library", async () => {
    const admin = opened.account("admin");
    const page = await opened.signedIn(admin);
    await page.waitForSelector("text=Everything in the catalogue is here", { timeout: 120_000 });
    await slowAnswers(page);
    await watchFocus(page);
    const walk = walker(page);

    await walk.action(
      "Clear filters and search",
      async () => {
        await page.getByRole("searchbox", { name: "Search the portfolio" }).fill("zzzz nothing");
        await press(page, "button:text-is('Clear filters and search')");
      },
      () => page.waitForSelector(".mediagrid .mcard"),
    );

    await tabTo(page, ".chipbar__scroll .chip[aria-pressed=false]");
    const chipLabel = await page.evaluate(() => {
      document.activeElement!.setAttribute("data-walked", "");
      return document.activeElement!.textContent ?? "";
    });
    await walk.action(
      `the chip "${chipLabel}" turned on`,
      () => page.keyboard.press("Enter"),
      () => page.waitForSelector(".chipbar__scroll .chip[data-walked][aria-pressed=true]"),
    );
    await walk.action(
      `the chip "${chipLabel}" turned off`,
      () => press(page, ".chipbar__scroll .chip[data-walked]"),
      () => page.waitForSelector(".chipbar__scroll .chip[data-walked][aria-pressed=false]"),
    );

    await press(page, '.chipbar button:has-text("More")');
    const adder = '.facet[aria-label="Sector"] button:has-text("＋ Add")';
    await walk.action(
      "the facet adder's Enter",
      async () => {
        await press(page, adder);
        await page.keyboard.type("Ferry terminals");
        await page.keyboard.press("Enter");
      },
      () => page.waitForSelector('.facet[aria-label="Sector"] input', { state: "detached" }),
    );
    await walk.action(
      "the facet adder's Escape",
      async () => {
        await press(page, adder);
        await page.keyboard.type("x");
        await page.keyboard.press("Escape");
      },
      () => page.waitForSelector('.facet[aria-label="Sector"] input', { state: "detached" }),
    );
    await page.keyboard.press("Escape");

    await page.click('.chipbar button:has-text("＋ Add")');
    await press(page, railEntry("Run of show"));
    await page.waitForSelector(".runrow");
    const before = await page.$$eval(".runrow", (r) => r.length);
    await walk.action(
      "the run of show's Remove on a row",
      () => press(page, ".runrow__remove"),
      () => page.waitForFunction((n) => document.querySelectorAll(".runrow").length === n - 1, before),
    );
    await walk.action(
      "the run of show's Clear",
      () => press(page, ".runofshow__foot button:text-is('Clear')"),
      () => page.waitForSelector(".runrow", { state: "detached" }),
    );

    await press(page, ".appbar__user");
    await page.waitForSelector("dialog[open] .modal");
    await page.locator("#current-password").fill("not my password at all");
    await page.locator("#new-password").fill(GOOD);
    await page.locator("#confirm-password").fill(GOOD);
    await walk.action(
      "a refused password change",
      () => press(page, "dialog button[type=submit]"),
      () => page.waitForSelector("dialog [role=alert]"),
    );
    await page.keyboard.press("Escape");

    walk.check("the library");
  });

  it("in the studio", async () => {
    const admin = opened.account("admin");
    const token = (await opened.login(admin.email, admin.password)).body.accessToken;
    const page = await opened.signedIn(admin);
    await page.waitForSelector("text=Everything in the catalogue is here", { timeout: 120_000 });
    await slowAnswers(page);
    await watchFocus(page);
    const walk = walker(page);

    // The board.
    await press(page, railEntry("Needs attention"));
    await page.waitForSelector("h1:has-text('Needs attention')");
    await walk.action(
      "the board's Refresh",
      () => press(page, ".pagehead button:text-is('Refresh')"),
      () => page.waitForSelector(".pagehead button:text-is('Refresh')"),
    );
    const judged = await page.locator('section[aria-label="Waiting on judgement"] .listrow__label').first().textContent();
    await walk.action(
      "a judgement saved without a clash",
      async () => {
        await press(page, `section[aria-label="Waiting on judgement"] .listrow__label:text-is("${judged}")`);
        await page.waitForSelector("dialog .modal .hint:has-text('Pressing a score again')");
        await press(page, 'dialog [role=group][aria-label="Crowd pleaser"] button:text-is("4")');
        await press(page, "dialog button:text-is('Save judgement')");
      },
      () =>
        page.waitForSelector(`section[aria-label="Waiting on judgement"] .listrow__label:text-is("${judged}")`, {
          state: "detached",
        }),
    );

    // A new item, and every action of its editor.
    await press(page, railEntry("Catalogue"));
    await page.waitForSelector(".studio-catalogue .mcard");
    const title = "Focus walk reel";
    await walk.action(
      "New item",
      async () => {
        await press(page, ".pagehead button:text-is('Add an item')");
        await page.waitForSelector("dialog[open] .modal");
        await page.keyboard.type(title);
        await press(page, "dialog button[type=submit]");
      },
      () => page.waitForSelector(`.itemeditor h1:text-is("${title}")`),
    );
    await walk.action(
      "Open a new version",
      async () => {
        await page.getByLabel("What changed, in one line").fill("First cut");
        await press(page, "button:text-is('Open a new version')");
      },
      () => page.waitForSelector(".itemeditor__notice:has-text('Version 1 opened')"),
    );
    // Before the upload: while the server converts a master the editor reads the item again
    // every few seconds. They change the summary edited here too, so the editor names it
    // whether the save or one of its own reads meets their change first.
    const id = await page.$eval(".itemeditor", (e) => e.getAttribute("data-item")!);
    await page.getByLabel("Summary").fill("Edited here");
    expect((await opened.api(token, "PATCH", `/api/items/${id}`, { title: `${title} (theirs)`, summary: "Theirs" })).status).toBe(200);
    await press(page, ".itemeditor__actions button:text-is('Save changes')");
    await page.waitForSelector(".itemeditor__conflict");
    await walk.action(
      '"Load their changes"',
      () => press(page, "button:text-is('Load their changes')"),
      () => page.waitForSelector(".itemeditor__conflict", { state: "detached" }),
    );
    await walk.action(
      "an upload started from the keyboard",
      async () => {
        await tabTo(page, 'input[type=file][aria-label="Upload the master file"]');
        await page.locator('input[type=file][aria-label="Upload the master file"]').setInputFiles(opened.clip);
      },
      () => page.waitForSelector(".itemeditor__notice:has-text('Uploaded')", { timeout: 120_000 }),
    );
    await walk.action(
      "Publish",
      () => press(page, ".itemeditor__actions button:text-is('Publish to reps')"),
      () => page.waitForSelector(".itemeditor__actions button:text-is('Unpublish')"),
    );
    await walk.action(
      "Unpublish",
      () => press(page, ".itemeditor__actions button:text-is('Unpublish')"),
      () => page.waitForSelector(".itemeditor__actions button:text-is('Publish to reps')"),
    );
    await walk.action(
      '"Remove it"',
      async () => {
        await press(page, ".itemeditor__actions button:text-is('Remove from catalogue')");
        await press(page, "[role=group][aria-label='Remove from the catalogue'] button:text-is('Remove it')");
      },
      () => page.waitForSelector(".itemeditor__actions button:text-is('Put back in the catalogue')"),
    );
    await walk.action(
      '"Put back in the catalogue"',
      () => press(page, ".itemeditor__actions button:text-is('Put back in the catalogue')"),
      () => page.waitForSelector(".itemeditor__actions button:text-is('Publish to reps')"),
    );
    await walk.action(
      "Delete for ever",
      async () => {
        await press(page, ".itemeditor__actions button:text-is('Delete for ever')");
        await page.keyboard.type(`${title} (theirs)`);
        await press(page, "[role=group][aria-label='Delete for ever'] button:text-is('Delete for ever')");
      },
      () => page.waitForSelector(".itemeditor h1:text-is('Deleted for ever')"),
    );

    // Team.
    await press(page, railEntry("Team"));
    await page.waitForSelector("h1:has-text('Team')");
    const email = "focus.walk@example.test";
    await walk.action(
      "Team's Add",
      async () => {
        await page.getByLabel("Name", { exact: true }).fill("Focus Walk");
        await page.getByLabel("Email", { exact: true }).fill(email);
        await page.getByLabel("Temporary password").fill(GOOD);
        await press(page, ".team__add button[type=submit]");
      },
      () => page.waitForSelector(`tr[data-person="${email}"]`),
    );
    await walk.action(
      "the reset-password dialog",
      async () => {
        await press(page, `tr[data-person="${email}"] button:text-is('Reset password')`);
        await page.waitForSelector("dialog[open] .modal");
        await press(page, "dialog button[type=submit]");
      },
      () => page.waitForSelector("dialog", { state: "detached" }),
    );
    await press(page, `tr[data-person="${email}"] button:text-is('Remove')`);
    expect(await isFocused(page, '[role=group][aria-label="Remove an account"] input'), await focused(page)).toBe(true);
    await walk.action(
      'Team\'s "Remove for ever"',
      async () => {
        await page.keyboard.type(email);
        await press(page, "[role=group][aria-label='Remove an account'] button:text-is('Remove for ever')");
      },
      () => page.waitForSelector(`tr[data-person="${email}"]`, { state: "detached" }),
    );

    walk.check("the studio");

    // An item deleted while its card is still on screen: its editor cannot read it, and still
    // has a first-level heading.
    const axe = auditor();
    await press(page, railEntry("Catalogue"));
    await page.waitForSelector(".studio-catalogue .mcard");
    const gone = await page.locator(".studio-catalogue .mcard .mcard__title").first().textContent();
    const items = (await opened.api(token, "GET", "/api/items?take=200")).body!.items as { id: string; title: string }[];
    const goneId = items.find((i) => i.title === gone)!.id;
    expect((await opened.api(token, "DELETE", `/api/items/${goneId}/purge`)).status).toBe(200);
    await press(page, `.studio-catalogue .mcard:has(.mcard__title:text-is("${gone}"))`);
    await page.waitForSelector(".itemeditor [role=alert]");
    expect(await page.locator("h1").count()).toBe(1);
    await axe.run(page, "item editor, unreadable");
    axe.check();
  });
});
