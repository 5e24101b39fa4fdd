// The shell's window actions in the real shell, pressed on the display so
// that they travel through GTK's accelerators: the edit commands (select all,
// copy, cut, paste, undo) act on the field the person is typing in and full
// screen on the window they are in, though the stage window is held hidden
// after sign-in, and again once a presentation has ended.
import { describe, expect } from "vitest";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { pageState, presenting, signedInAndMirrored } from "./harness/presenting.js";
import { waitFor } from "./harness/processes.js";
import { clickText } from "./harness/page.js";

const SEARCH = 'input[aria-label="Search the portfolio"]';
const MINUTES = 'input[aria-label="Meeting length in minutes"]';

/** The field's value and selection, once `ready` says they are what the step waits for. */
function fieldUntil(d: Desktop, selector: string, what: string, ready: (f: Field) => boolean): Promise<Field> {
  let last: Field | null = null;
  return waitFor(
    what,
    async () => {
      last = (await d.main.run((s: string) => {
        const field = document.querySelector<HTMLInputElement>(s);
        if (!field) return null;
        const number = field.type === "number";
        return {
          value: field.value,
          // A number field tells no selection.
          start: number ? null : field.selectionStart,
          end: number ? null : field.selectionEnd,
          focused: document.activeElement === field,
        };
      }, selector)) as Field | null;
      return last && ready(last) ? last : null;
    },
    10_000,
    100,
  ).catch((e: Error) => {
    throw new Error(`${e.message}; the field last held ${JSON.stringify(last)}`);
  });
}

interface Field {
  value: string;
  start: number | null;
  end: number | null;
  focused: boolean;
}

/** Gives the field the focus in a main window that holds the display's focus. */
async function focusField(d: Desktop, selector: string): Promise<void> {
  const main = await d.mainWindow();
  await d.x.activate(main.id);
  await waitFor("the main window to hold the focus", async () => ((await d.x.activeWindow()) === main.id ? true : null));
  await d.main.run((s: string) => document.querySelector<HTMLInputElement>(s)!.focus(), selector);
  await fieldUntil(d, selector, "the field to hold the focus", (f) => f.focused);
}

/** Letters and digits one key each, as typed on the keyboard. */
const typeKeys = (d: Desktop, text: string) => d.pressKeys(...[...text]);

async function editsInTheMainWindow(d: Desktop, when: string): Promise<void> {
  await d.step(`${when}: type into the search`, async () => {
    await focusField(d, SEARCH);
    await typeKeys(d, "harbour");
    await fieldUntil(d, SEARCH, "the typed word", (f) => f.value === "harbour");
  });
  await d.step(`${when}: Ctrl+A selects the whole search`, async () => {
    await d.pressKeys("ctrl+a");
    await fieldUntil(d, SEARCH, "the whole word selected", (f) => f.start === 0 && f.end === 7);
  });
  await d.step(`${when}: Backspace then empties it`, async () => {
    await d.pressKeys("BackSpace");
    await fieldUntil(d, SEARCH, "an empty search", (f) => f.value === "");
  });
  await d.step(`${when}: Ctrl+Z undoes`, async () => {
    await d.pressKeys("ctrl+z");
    await fieldUntil(d, SEARCH, "the word back", (f) => f.value === "harbour");
  });
  await d.step(`${when}: Ctrl+X cuts`, async () => {
    await d.pressKeys("ctrl+a", "ctrl+x");
    await fieldUntil(d, SEARCH, "the word cut", (f) => f.value === "");
  });
  await d.step(`${when}: copy from the meeting length`, async () => {
    await d.main.run(() =>
      [...document.querySelectorAll<HTMLButtonElement>('nav[aria-label="Sections"] button')]
        .find((b) => b.querySelector(".label")?.textContent === "Run of show")!
        .click(),
    );
    await waitFor("the meeting length field", () => d.main.run((s: string) => document.querySelector(s) !== null || null, MINUTES));
    await focusField(d, MINUTES);
    await d.pressKeys("ctrl+a");
    await typeKeys(d, "45");
    await fieldUntil(d, MINUTES, "the typed length", (f) => f.value === "45");
    await d.pressKeys("ctrl+a", "ctrl+c");
  });
  await d.step(`${when}: paste into the search`, async () => {
    await focusField(d, SEARCH);
    await d.pressKeys("ctrl+v");
    await fieldUntil(d, SEARCH, "the pasted length", (f) => f.value === "45");
    // Leave the search as it was found.
    await d.pressKeys("ctrl+a", "BackSpace");
    await fieldUntil(d, SEARCH, "an empty search", (f) => f.value === "");
  });
  await d.step(`${when}: the full-screen key acts on the main window`, async () => {
    const main = await d.mainWindow();
    await d.x.activate(main.id);
    await d.pressKeys("F11");
    await waitFor("the main window in full screen", async () =>
      (await d.mainWindow()).states.includes("FULLSCREEN") ? true : null,
    );
    await d.pressKeys("F11");
    await waitFor("the main window out of full screen", async () =>
      (await d.mainWindow()).states.includes("FULLSCREEN") ? null : true,
    );
  });
}

describe("the window actions in the desktop shell", () => {
  desktopTest(
    "edit commands and full screen reach the window in use, with the stage window held hidden",
    async (d) => {
      const { video } = await signedInAndMirrored(d);
      // The stage window is built ahead, hidden, once the rep is signed in.
      const held = await d.step("wait for the stage window to be built ahead", () => d.stage());
      await editsInTheMainWindow(d, "signed in");

      await d.step("present a video", () => presenting(d.main, "present", [video.itemId], 0));
      await d.step("wait for the stage window on the display", () => d.stageWindow());
      await d.step("press Stop in the cockpit", async () => {
        await waitFor("the Stop button", () => clickText(d.main, ".cockpit__foot button", "Stop").then((b) => b || null));
        await waitFor("the presentation to end", async () => ((await pageState(d.main)).presenting.active ? null : true));
        await waitFor("the library", () => d.main.run(() => document.querySelector('[data-screen="library"]') !== null || null));
      });
      await d.step("wait for the next stage window to be built ahead", () =>
        waitFor("a stage page besides the first", async () => {
          const handles = await d.session!.windowHandles();
          return handles.some((h) => h !== d.main.handle && h !== held.handle) ? true : null;
        }),
      );
      await d.step("wait for the stage window to leave the display", () =>
        waitFor("only the main window", async () => ((await d.shellWindows()).length === 1 ? true : null)),
      );
      await editsInTheMainWindow(d, "after a presentation");
    },
    { timeout: 240_000 },
  );
});
