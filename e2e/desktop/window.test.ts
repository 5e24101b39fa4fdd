import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";
import { sleep, waitFor } from "./harness/processes.js";

const PRODUCT_NAME = "Kelvor Zuzozeviz";

describe("main window", () => {
  // Window titles show in the window pickers of meeting applications, so
  // nothing a page shows may reach the title.
  desktopTest("is titled with the product name whatever the page calls itself", async (d) => {
    const first = await d.step("find the main window on the display", () => d.mainWindow());
    expect(first.title).toBe(PRODUCT_NAME);

    const secret = "Harbour Tower — confidential pricing";
    await d.step("give the document a client's name as its title", async () => {
      await d.main.run((title: string) => {
        document.title = title;
      }, secret);
      expect(await d.main.documentTitle()).toBe(secret);
      // A command's answer comes back through the shell's main loop, after
      // any reaction to the title change has run there.
      await d.main.run(() => window.__SHELL_BRIDGE__.invoke("state_read"));
      await sleep(300);
    });
    expect((await d.mainWindow()).title).toBe(PRODUCT_NAME);

    await d.step("reload the page", async () => {
      await d.main.run(() => location.reload());
      await waitFor("the reloaded page", async () =>
        (await d.main.run(() => document.readyState)) === "complete" &&
        (await d.main.documentTitle()) !== secret,
      );
    });
    const after = await d.step("read the title after the reload", () => d.mainWindow());
    expect(after).toMatchObject({ id: first.id, title: PRODUCT_NAME });
  });
});
