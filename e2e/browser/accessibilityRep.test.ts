// Accessibility of the browser build in Debian's Chromium, against the real
// catalogue server seeded with the ci profile: axe-core over every screen and
// dialog a rep reaches, from sign-in to presenting. The administrator's
// screens and the keyboard's way through them are in accessibility.test.ts;
// each file has a site of its own, so the two run side by side.
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { SCREENSHOTS, signIn } from "./interfaceSite";
import { accessibilitySite, auditor, GOOD, rail } from "./accessibilityWalk";

vi.setConfig({ testTimeout: 240_000, hookTimeout: 400_000 });

const { site, account, freshPage } = accessibilitySite("accessibility-rep");

describe("axe on every screen", () => {
  it("finds nothing but the design's own choices on the screens and dialogs a rep reaches", async () => {
    const axe = auditor();
    const page = await freshPage();
    const rep = account("rep");
    await axe.run(page, "sign-in");
    await signIn(page, rep.email, "not the password");
    await page.waitForSelector(".banner.error");
    await axe.run(page, "sign-in refused");
    // The refusal is an alert, and the fields it is about say so and point at it.
    const refusal = await page.evaluate(() => {
      const alert = document.querySelector("[role=alert]");
      const described = (id: string) => {
        const field = document.getElementById(id)!;
        const ids = (field.getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
        return { invalid: field.getAttribute("aria-invalid"), tells: ids.map((i) => document.getElementById(i)?.textContent) };
      };
      return { alert: alert?.textContent ?? null, email: described("login-email"), password: described("login-password") };
    });
    const sentence = await page.textContent(".banner.error");
    expect(refusal).toEqual({
      alert: sentence,
      email: { invalid: "true", tells: [sentence] },
      password: { invalid: "true", tells: [sentence] },
    });
    await page.screenshot({ path: join(SCREENSHOTS, "browser-sign-in-refused.png") });

    // The launch gate stands while the files are held back.
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    await page.route(`${site().server.baseUrl}/media/**`, async (route) => {
      await held;
      await route.continue();
    });
    await signIn(page, rep.email, rep.password);
    await page.waitForSelector("[data-screen=gate] .gate__bar");
    await axe.run(page, "launch gate");
    release();
    await page.waitForSelector("[data-screen=library]");
    await page.waitForSelector("text=Everything in the catalogue is here");
    await page.unroute(`${site().server.baseUrl}/media/**`);
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>(".mcard__cover img")].every((i) => i.complete),
    );
    await axe.run(page, "library");

    await page.focus(".mirrorchip button");
    await page.waitForSelector(".mirrorpanel");
    await axe.run(page, "mirror panel");

    await page.click('.chipbar button:has-text("More")');
    await page.waitForSelector(".filterpanel");
    await axe.run(page, "filter panel");
    await page.click('.chipbar button:has-text("More")');

    await page.fill('input[type="search"]', "nothing is called this");
    await page.waitForSelector(".empty-state");
    await axe.run(page, "nothing matches");
    await page.click("text=Clear filters and search");

    await rail(page, "Video");
    await page.click(".mcard-wrap .mcard");
    await page.waitForSelector(".watch");
    await axe.run(page, "item page");
    await page.click(".watch__actions button:has-text('Queue')");

    await rail(page, "Decks");
    await page.click(".mcard-wrap .mcard");
    await page.waitForSelector(".watch");
    await page.click(".watch__actions button:has-text('Queue')");

    await rail(page, "Run of show");
    await page.waitForSelector(".runrow");
    await page.click(".guided__actions button:has-text('Suggest')");
    await page.waitForSelector(".guided__slots .slot");
    await axe.run(page, "run of show and suggestion");
    await page.click(".runrow__main");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "preview dialog");
    await page.keyboard.press("Escape");

    await page.click(".appbar__user");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "password-change dialog");
    await page.keyboard.press("Escape");

    // Presenting the queue: the cockpit here, the stage in its own window, a video then a deck.
    const [stage] = await Promise.all([
      page.context().waitForEvent("page"),
      page.click(".runrow button[aria-label^='Present from']"),
    ]);
    await page.waitForSelector("[data-screen=presenting]");
    await stage.waitForSelector("[data-screen=stage]");
    await axe.run(page, "presenting");
    await axe.run(stage, "stage: video");
    await page.click(".cockpit__foot button:has-text('Next')");
    await stage.waitForSelector(".deck-scroll canvas");
    await axe.run(stage, "stage: deck");
    await page.click(".cockpit button:has-text('Stop')");
    await page.waitForSelector("[data-screen=library]");

    // A stage page opened on its own says what it is for.
    const alone = await page.context().newPage();
    await alone.goto(`${site().site.origin}/index.html?stage=1`);
    await alone.waitForSelector("[data-explanation]");
    await axe.run(alone, "stage page on its own");

    // An account on an administrator-set password, whose catalogue cannot be read at first.
    const first = await freshPage();
    const lena = account("rep", true);
    await signIn(first, lena.email, lena.password);
    await first.waitForSelector("#first-password-current");
    await axe.run(first, "first password");
    await first.route("**/api/sync/manifest", (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"busy"}' }),
    );
    await first.fill("#first-password-current", lena.password);
    await first.fill("#first-password-new", GOOD);
    await first.fill("#first-password-again", GOOD);
    await first.click("button[type=submit]");
    await first.waitForSelector("text=could not be re-read");
    await axe.run(first, "catalogue wait");

    axe.check();
  });
});
