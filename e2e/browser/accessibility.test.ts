// Accessibility of the browser build in Debian's Chromium, against the real
// catalogue server seeded with the ci profile: axe-core over every screen and
// dialog an administrator reaches (a rep's are in accessibilityRep.test.ts),
// and a rep's and an administrator's tasks from the keyboard alone, where a
// dialog keeps the focus inside and gives it back, and every change of screen
// leaves the focus on the new one.
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { contrastRatio } from "./accessibility";
import { SCREENSHOTS, signIn } from "./interfaceSite";
import {
  accessibilitySite,
  auditor,
  focused,
  focusHidden,
  isFocused,
  rail,
  railEntry,
  tabTo,
  walkDialog,
} from "./accessibilityWalk";

vi.setConfig({ testTimeout: 240_000, hookTimeout: 400_000 });

const { site, account, newContext, signedIn } = accessibilitySite("accessibility");

describe("axe on every screen", () => {
  it("finds nothing but the design's own choices on the screens and dialogs an administrator reaches", async () => {
    const axe = auditor();
    const page = await signedIn("admin");
    await axe.run(page, "library (administrator)");
    await page.click('.chipbar button:has-text("More")');
    await page.click('.facet[aria-label="Sector"] button:has-text("＋ Add")');
    await axe.run(page, "filter panel with a value being added");
    await page.keyboard.press("Escape");

    await rail(page, "Needs attention");
    await page.waitForSelector("h1:has-text('Needs attention')");
    await axe.run(page, "attention board");
    await page.click('section[aria-label="Waiting on judgement"] .listrow__label');
    await page.waitForSelector("dialog .modal .hint:has-text('Pressing a score again')");
    await axe.run(page, "judge dialog");
    await page.keyboard.press("Escape");

    await rail(page, "Catalogue");
    await page.waitForSelector(".studio-catalogue .mcard");
    await axe.run(page, "studio catalogue");
    await page.click("button:text-is('Add an item')");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "new-item dialog");
    await page.keyboard.press("Escape");

    await page.click(".studio-catalogue .mcard");
    await page.waitForSelector(".itemeditor h1");
    await axe.run(page, "item editor");
    await page.click(".itemeditor button:text-is('Delete for ever')");
    await page.waitForSelector('[role=group][aria-label="Delete for ever"]');
    await axe.run(page, "item editor, deleting");
    await page.keyboard.press("Escape");

    await rail(page, "Team");
    await page.waitForSelector("h1:has-text('Team')");
    await axe.run(page, "team");
    await page.click("button:text-is('Reset password'):enabled");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "reset-password dialog");
    await page.keyboard.press("Escape");

    axe.check();
  });
});

describe("from the keyboard alone", () => {
  it("a rep's dialogs keep the focus and give it back, and each new screen takes it", async () => {
    const page = await signedIn("rep");

    // An item page, and back to the card it was opened from.
    await tabTo(page, railEntry("Video"));
    await page.keyboard.press("Enter");
    await tabTo(page, ".mcard-wrap .mcard");
    const opened = await page.evaluate(() => document.activeElement?.closest(".mcard-wrap")?.getAttribute("data-card"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch");
    expect(await isFocused(page, ".watch h1"), `on the item page: ${await focused(page)}`).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await tabTo(page, ".watch__back");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".mcard-wrap");
    expect(await isFocused(page, `.mcard-wrap[data-card="${opened}"] .mcard`), `back: ${await focused(page)}`).toBe(true);

    // Queue it, then the run of show's preview and the password change.
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch");
    await tabTo(page, ".watch__actions button[aria-pressed]");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch__actions button[aria-pressed=true]");
    await tabTo(page, railEntry("Run of show"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".runrow");
    await walkDialog(page, ".runrow__main", "preview");
    await walkDialog(page, ".appbar__user", "password change");

    // Present and Stop.
    await tabTo(page, ".runrow button[aria-label^='Present from']");
    const [stage] = await Promise.all([page.context().waitForEvent("page"), page.keyboard.press("Enter")]);
    await stage.waitForSelector("[data-screen=stage]");
    await page.waitForSelector("[data-screen=presenting]");
    expect(await isFocused(page, "[data-screen=presenting] h1"), `presenting: ${await focused(page)}`).toBe(true);
    await tabTo(page, ".cockpit button:text-is('Stop')");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-screen=library]");
    expect(await isFocused(page, "main h1"), `after stopping: ${await focused(page)}`).toBe(true);

    // A button reached by the keyboard shows a ring that stands out from the bar; one clicked shows none.
    await tabTo(page, ".appbar__user");
    const ring = (selector: string) =>
      page.$eval(selector, (el) => {
        const style = getComputedStyle(el);
        return {
          style: style.outlineStyle,
          width: parseFloat(style.outlineWidth),
          colour: style.outlineColor,
          ground: getComputedStyle(document.querySelector(".appbar")!).backgroundColor,
        };
      });
    const keyboard = await ring(".appbar__user");
    expect([keyboard.style, keyboard.width >= 2]).toEqual(["solid", true]);
    expect(contrastRatio(keyboard.colour, keyboard.ground)).toBeGreaterThanOrEqual(3);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-focused-button.png"), clip: { x: 900, y: 0, width: 500, height: 80 } });
    await page.click(railEntry("Video"));
    expect(await isFocused(page, railEntry("Video"))).toBe(true);
    expect((await ring(railEntry("Video"))).style).toBe("none");
  });

  it("a rep's focus stays in sight and in place: clear of the chip bar, on a moved row, on a control that is busy", async () => {
    const page = await signedIn("rep");

    // The mirror's pass is told through a status region that was there before it began.
    await page.evaluate(() => {
      const region = document.querySelector(".appbar [role=status]");
      const heard: string[] = [];
      (window as unknown as { heard: string[] }).heard = heard;
      if (!region) return;
      new MutationObserver(() => heard.push(region.textContent ?? "")).observe(region, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await tabTo(page, ".mirrorchip .chip");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => {
      const heard = (window as unknown as { heard: string[] }).heard;
      return heard.includes("Mirroring the portfolio") && heard.at(-1) === "Everything in the catalogue is here";
    });
    expect(await isFocused(page, ".mirrorchip .chip"), `after a pass: ${await focused(page)}`).toBe(true);

    // Every control of the chip row and the grid, Tab after Tab and back, shows whole.
    const hidden: string[] = [];
    let pictured = false;
    await tabTo(page, ".chipbar__scroll .chip");
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < 200; i += 1) {
        const problem = await focusHidden(page);
        if (problem) hidden.push(`${key}: ${problem}`);
        if (key === "Shift+Tab" && !pictured && (await isFocused(page, ".mcard-add"))) {
          // The first card brought back down from under the bar.
          const underBar = await page.evaluate(() => {
            const bar = document.querySelector(".main .chipbar")!.getBoundingClientRect();
            const add = document.activeElement!.getBoundingClientRect();
            return document.querySelector(".main")!.scrollTop > 0 && add.top < bar.bottom + 40;
          });
          if (underBar) {
            pictured = true;
            await page.screenshot({ path: join(SCREENSHOTS, "browser-focused-card-under-chip-bar.png") });
          }
        }
        await page.keyboard.press(key);
        const where = await page.evaluate(() => (document.activeElement?.closest(".main") ? "main" : "out"));
        if (where === "out") break;
      }
      await page.keyboard.press(key === "Tab" ? "Shift+Tab" : "Tab");
    }
    expect(hidden).toEqual([]);

    // A row moved to the end of a long run of show stays in view, and its grip keeps the focus.
    await page.click('.chipbar button:has-text("＋ Add")');
    await tabTo(page, railEntry("Run of show"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".runrow");
    const rows = await page.$$eval(".runrow", (r) => r.length);
    const column = await page.$eval(".main", (m) => ({ scrolls: m.scrollHeight > m.clientHeight }));
    expect(column.scrolls, "the run of show is longer than the window").toBe(true);
    await tabTo(page, ".runrow__handle");
    await page.keyboard.press("End");
    await page.waitForFunction((n) => document.activeElement?.getAttribute("aria-label")?.includes(`position ${n} of ${n}`), rows);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const grip = await page.evaluate(() => {
      const r = document.activeElement!.getBoundingClientRect();
      const m = document.querySelector(".main")!.getBoundingClientRect();
      return { top: r.top >= m.top, bottom: r.bottom <= m.bottom };
    });
    expect(grip, "the moved row's grip is in view").toEqual({ top: true, bottom: true });

    // Suggest keeps the focus while it scores.
    await tabTo(page, ".guided__actions .btn:text-is('Suggest')");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".guided__slots .slot");
    expect(await isFocused(page, ".guided__actions .btn:text-is('Suggest')"), `after suggesting: ${await focused(page)}`).toBe(true);
  });

  it("an administrator's dialogs and confirmations keep the focus and give it back", async () => {
    const page = await signedIn("admin");
    await tabTo(page, railEntry("Needs attention"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("h1:has-text('Needs attention')");
    await walkDialog(page, 'section[aria-label="Waiting on judgement"] .listrow__label', "judge");

    await tabTo(page, railEntry("Catalogue"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".studio-catalogue .mcard");
    await walkDialog(page, ".pagehead button:text-is('Add an item')", "new item");

    await tabTo(page, ".studio-catalogue .mcard");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".itemeditor h1");
    expect(await isFocused(page, ".itemeditor h1"), `the editor opened: ${await focused(page)}`).toBe(true);
    await tabTo(page, ".itemeditor button:text-is('Delete for ever')");
    await page.keyboard.press("Enter");
    expect(await isFocused(page, '[role=group][aria-label="Delete for ever"] input'), await focused(page)).toBe(true);
    await page.keyboard.press("Escape");
    expect(await isFocused(page, ".itemeditor button:text-is('Delete for ever')"), await focused(page)).toBe(true);

    await tabTo(page, railEntry("Team"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("h1:has-text('Team')");
    await walkDialog(page, "button:text-is('Reset password'):enabled", "reset password");
  });
});

describe("at 200 % zoom", () => {
  it("keeps the application bar and the team table inside a 1280-pixel window", async () => {
    // A 1280 × 800 window at 200 %: half as many CSS pixels, each drawn twice as large.
    const context = await newContext({ viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(`${site().site.origin}/index.html`);
    const admin = account("admin");
    await signIn(page, admin.email, admin.password);
    await page.waitForSelector("[data-screen=library]");
    await page.waitForSelector("text=Everything in the catalogue is here");
    // Covers further down load lazily, when scrolled to.
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>(".mcard__cover img")]
        .filter((i) => i.getBoundingClientRect().top < window.innerHeight)
        .every((i) => i.complete),
    );
    await page.evaluate(() => document.fonts.ready);

    /** What sticks out sideways: the page, the application bar, the scrolling column, and where Sign out ends. */
    const overflow = () =>
      page.evaluate(() => {
        const wider = (el: Element | null) => (el ? el.scrollWidth - el.clientWidth : 0);
        const signOut = document.querySelector('button[aria-label="Sign out"]')!.getBoundingClientRect();
        // The outermost elements that reach past the window's right edge, outside any scrolling box.
        const past = [...document.querySelectorAll("body *")]
          .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
          .filter((el) => !el.parentElement?.closest(".team__scroll, .chipbar__scroll"))
          .filter((el) => el.parentElement!.getBoundingClientRect().right <= window.innerWidth + 1)
          .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`);
        return {
          page: wider(document.scrollingElement),
          appbar: wider(document.querySelector(".appbar")),
          main: wider(document.querySelector(".main")),
          signOutInside: signOut.right <= window.innerWidth && signOut.width > 0,
          past,
        };
      });
    const inside = { page: 0, appbar: 0, main: 0, signOutInside: true, past: [] };
    expect(await overflow(), "the library").toEqual(inside);
    await page.mouse.move(0, 399);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-library-zoom-200.png") });

    await rail(page, "Team");
    await page.waitForSelector(".team__people tbody tr");
    await page.screenshot({ path: join(SCREENSHOTS, "browser-team-zoom-200.png") });
    expect(await overflow(), "the team").toEqual(inside);
    // The table keeps its columns and scrolls inside its own card.
    const table = await page.$eval(".team__people", (t) => {
      const box = t.parentElement!;
      return { scrolls: getComputedStyle(box).overflowX, wider: t.scrollWidth > box.clientWidth };
    });
    expect(table).toEqual({ scrolls: "auto", wider: true });

    await page.click("button:text-is('Reset password'):enabled");
    await page.waitForSelector("dialog .modal");
    expect(await overflow(), "the reset-password dialog").toEqual(inside);
  });
});
