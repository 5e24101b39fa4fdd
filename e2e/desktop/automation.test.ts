import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";
import { WebDriverError } from "./harness/webdriver.js";

describe("WebDriver access", () => {
  desktopTest(
    "is refused by the release build",
    async (d) => {
      // A shell that allows automation answers within a few seconds (every
      // other desktop test opens such a session). One that does not never
      // answers the driver, so the driver never answers either: the request
      // is given a generous bound and must end without a session.
      const attempt = await d.step("ask WebKitWebDriver for a session on the release shell", () =>
        d.driver.newSession(d.shellCapabilities(), 20_000).then(
          (session) => ({ session: session.id }),
          (e: unknown) => ({ refused: e instanceof WebDriverError ? e.error : String(e) }),
        ),
      );
      expect(attempt).toEqual({
        refused: expect.stringMatching(/^(session not created|no answer)$/),
      });

      // The shell did start and open its window: the refusal is its own.
      const main = await d.step("find the release shell's main window", () => d.mainWindow());
      expect(main.title).toBe("Kelvor Zuzozeviz");
      expect(await d.shell.exitStatus()).toBeNull();
    },
    { shell: "release", session: false, server: false },
  );

  desktopTest(
    "reaches only the windows the application opened itself",
    async (d) => {
      expect(await d.session!.windowHandles()).toEqual([d.main.handle]);
      const asked = await d.step("ask the driver for a new window", () =>
        d.session!.command("POST", "/window/new", { type: "window" }).then(
          (value) => ({ opened: value }),
          (e: unknown) => ({ refused: e instanceof WebDriverError ? e.error : String(e) }),
        ),
      );
      expect(asked).toEqual({ refused: "unknown error" });
      expect(await d.session!.windowHandles()).toEqual([d.main.handle]);
      expect((await d.shellWindows()).length).toBe(1);

      // Once the application has opened its stage window, that is the window
      // a request for another one gets.
      await d.step("open the stage window from the page", () =>
        d.main.run(() => window.__SHELL_BRIDGE__.invoke("open_stage_window")),
      );
      const stage = await d.step("find the stage window's page", () => d.stage());
      const again = await d.step("ask the driver for a new window again", () =>
        d.session!.command<{ handle: string }>("POST", "/window/new", { type: "window" }),
      );
      expect(again.handle).toBe(stage.handle);
      expect((await d.session!.windowHandles()).sort()).toEqual([d.main.handle, stage.handle].sort());
      expect((await d.shellWindows()).length).toBe(2);
    },
    { server: false },
  );
});
