import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { INSTALLED_NOTE, UpdateNotice } from "../../../src/features/library/UpdateNotice";
import { BUILD_MISMATCH_ADVICE } from "../../../src/lib/failure";
import { isNewerVersion, shouldRecheck, UPDATE_RECHECK_MS, updateVerdict } from "../../../src/lib/updatePolicy";
import type { Platform, PublishedBuild, UpdateCheck, UpdateOutcome } from "../../../src/platform/types";
import { fakePlatform } from "../../state/fakePlatform";
import { contextMocks, readyState, WithContext } from "../context";

const build = (version: string, more: Partial<PublishedBuild> = {}): PublishedBuild => ({
  version,
  notes: "Faster covers.",
  url: `http://console.test/downloads/presenter-${version}.dmg`,
  sha256: "ab".repeat(32),
  bytes: 4096,
  ...more,
});
const offering = (b: PublishedBuild | null, running = "0.1.15"): UpdateCheck => ({
  running,
  build: b,
  unavailable: b ? null : "http://console.test/downloads/latest-macos.json: the site answered 404 Not Found",
});

describe("the update policy", () => {
  it.each([
    ["0.1.16", "0.1.15", "available"],
    ["0.1.15", "0.1.15", "up-to-date"],
    ["0.1.9", "0.1.15", "up-to-date"],
    ["0.2.0-rc.1", "0.2.0", "up-to-date"],
  ])("offers %s against running %s: %s", (published, running, expected) => {
    const verdict = updateVerdict(offering(build(published), running));
    expect(verdict.kind === "available" ? "available" : verdict.because).toBe(expected);
    expect(isNewerVersion(published, running)).toBe(expected === "available");
  });

  it("is silent when the check had no answer", () => {
    expect(updateVerdict(offering(null))).toEqual({ kind: "silent", because: "unreachable" });
  });

  it("checks again only once 30 minutes have passed", () => {
    expect(shouldRecheck(null, 0)).toBe(true);
    expect(shouldRecheck(1_000, 1_000 + UPDATE_RECHECK_MS - 1)).toBe(false);
    expect(shouldRecheck(1_000, 1_000 + UPDATE_RECHECK_MS)).toBe(true);
  });
});

/** A platform whose update check answers what the test queues, and whose install the test settles. */
function updatePlatform(selfUpdate = true) {
  const answers: Array<UpdateCheck | Promise<UpdateCheck>> = [];
  const checks: string[] = [];
  const installs: Array<{ build: PublishedBuild; resolve: (o: UpdateOutcome) => void; reject: (e: unknown) => void }> = [];
  const base = fakePlatform().platform;
  const platform: Platform = {
    ...base,
    capabilities: { ...base.capabilities, selfUpdate },
    checkForUpdate: async (baseUrl) => {
      checks.push(baseUrl);
      const next = answers.shift();
      if (!next) throw "no answer queued";
      return next;
    },
    installUpdate: (b) =>
      new Promise<UpdateOutcome>((resolve, reject) => {
        installs.push({ build: b, resolve, reject });
      }),
  };
  return { platform, answers, checks, installs };
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

function show(platform: Platform) {
  return render(
    <WithContext state={readyState()} mocks={contextMocks()} platform={platform}>
      <UpdateNotice />
      <button type="button">After the notice</button>
    </WithContext>,
  );
}

const focus = () => act(() => void window.dispatchEvent(new Event("focus")));
const chip = () => screen.queryByRole("button", { name: /^Update \d/ });

describe("the update notice", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2025-06-01T09:00:00Z") });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("asks once on appearing, not again on ten focuses within 30 minutes, and again after them", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")), offering(build("0.1.16")));
    show(p.platform);
    await settle();
    expect(p.checks).toEqual(["http://console.test"]);
    expect(chip()?.textContent).toBe("Update 0.1.16");
    expect(chip()?.getAttribute("title")).toBe("Kelvor Zuzozeviz 0.1.16 is available");

    for (let i = 0; i < 10; i += 1) {
      vi.advanceTimersByTime(UPDATE_RECHECK_MS / 11);
      focus();
    }
    await settle();
    expect(p.checks).toHaveLength(1);

    vi.advanceTimersByTime(UPDATE_RECHECK_MS);
    focus();
    await settle();
    expect(p.checks).toHaveLength(2);
  });

  it("counts a check that never answers as made", async () => {
    const p = updatePlatform();
    p.answers.push(new Promise<UpdateCheck>(() => undefined));
    show(p.platform);
    vi.advanceTimersByTime(UPDATE_RECHECK_MS - 1);
    focus();
    await settle();
    expect(p.checks).toHaveLength(1);
    expect(chip()).toBeNull();
  });

  it("hides a version answered Not now and shows the next one", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")), offering(build("0.1.17")));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    const notNow = screen.getByRole("button", { name: "Not now" });
    notNow.focus();
    fireEvent.click(notNow);
    expect(chip()).toBeNull();
    // The notice went with the focus in it: the focus goes on to what follows it.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "After the notice" }));

    vi.advanceTimersByTime(UPDATE_RECHECK_MS);
    focus();
    await settle();
    expect(chip()?.textContent).toBe("Update 0.1.17");
  });

  it("shows the panel as text: notes, size, the running version and the buttons", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16", { notes: "<b>Bold</b> claims", bytes: 0 })));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    expect(chip()!.getAttribute("aria-expanded")).toBe("true");
    const panel = document.querySelector(".updatepanel")!;
    expect(panel.querySelector(".updatepanel__head")!.textContent).toBe("Kelvor Zuzozeviz 0.1.160 B");
    expect(panel.querySelector(".updatepanel__note")!.textContent).toBe("<b>Bold</b> claims");
    expect(panel.querySelector("b")).toBeNull();
    expect(panel.querySelector(".updatepanel__meta")!.textContent).toBe(
      "You are running 0.1.15. Downloading it verifies it against the digest the site published before anything is installed.",
    );
    expect([...panel.querySelectorAll(".updatepanel__actions button")].map((b) => b.textContent)).toEqual([
      "Update now",
      "Not now",
    ]);
  });

  it("closes its panel on Escape, from the chip or from inside, and gives the focus back to the chip", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")));
    show(p.platform);
    await settle();
    for (const from of [() => chip()!, () => screen.getByRole("button", { name: "Update now" })]) {
      fireEvent.click(chip()!);
      const inside = from();
      inside.focus();
      fireEvent.keyDown(inside, { key: "Escape" });
      expect(document.querySelector(".updatepanel")).toBeNull();
      expect(chip()!.getAttribute("aria-expanded")).toBe("false");
      expect(document.activeElement).toBe(chip());
    }
  });

  it("keeps the focus on Update now while it installs, then gives it to what to do next", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    const now = screen.getByRole("button", { name: "Update now" });
    now.focus();
    fireEvent.click(now);
    await settle();
    expect([document.activeElement, now.getAttribute("aria-disabled")]).toEqual([now, "true"]);
    fireEvent.click(now);
    expect(p.installs).toHaveLength(1);
    p.installs[0]!.resolve({ kind: "disk-image", filename: "presenter-0.1.16.dmg", path: "/tmp/presenter-0.1.16.dmg" });
    await settle();
    expect(document.activeElement).toBe(screen.getByText(INSTALLED_NOTE));
  });

  it("shows a rejected install's own text and keeps both buttons for another try", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(screen.getByRole("button", { name: "Getting it…" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("button", { name: "Not now" }).getAttribute("aria-disabled")).toBe("true");

    const sentence = "http://console.test/downloads/presenter-0.1.16.dmg: the site answered 404 Not Found";
    p.installs[0]!.reject(sentence);
    await settle();
    expect(document.querySelector(".updatepanel__problem")!.textContent).toBe(sentence);
    expect(screen.getByRole("button", { name: "Update now" }).getAttribute("aria-disabled")).toBe("false");
    expect(screen.getByRole("button", { name: "Not now" }).getAttribute("aria-disabled")).toBe("false");
  });

  it("after a refused digest, says what to do, reads the offer again and tries the build now published", async () => {
    const p = updatePlatform();
    const first = build("0.1.16", { sha256: "aa".repeat(32) });
    // The same version published again with another file.
    const again = build("0.1.16", { sha256: "cd".repeat(32), url: "http://console.test/downloads/presenter-0.1.16-2.dmg" });
    let answerAgain: (check: UpdateCheck) => void = () => undefined;
    p.answers.push(
      offering(first),
      new Promise<UpdateCheck>((resolve) => {
        answerAgain = resolve;
      }),
    );
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    p.installs[0]!.reject(
      `the build that arrived is not the build that was published (expected ${first.sha256}, got ${again.sha256}). Nothing was installed.`,
    );
    await settle();
    expect(document.querySelector(".updatepanel__problem")!.textContent).toBe(BUILD_MISMATCH_ADVICE);
    expect(p.checks).toHaveLength(2);
    // No try with the old offer while the new one is read.
    expect(screen.getByRole("button", { name: "Update now" }).getAttribute("aria-disabled")).toBe("true");

    answerAgain(offering(again));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(p.installs).toHaveLength(2);
    expect(p.installs[1]!.build).toEqual(again);
    p.installs[1]!.reject("ended by the test");
    await settle();
  });

  it("keeps the offer it holds when the read after a failure has no answer", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")), offering(null));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    p.installs[0]!.reject("could not write /x/updates/presenter-0.1.16.dmg.part: No space left on device");
    await settle();
    expect(p.checks).toHaveLength(2);
    expect(chip()!.textContent).toBe("Update 0.1.16");
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(p.installs).toHaveLength(2);
    expect(p.installs[1]!.build).toEqual(build("0.1.16"));
    p.installs[1]!.reject("ended by the test");
    await settle();
  });

  it("installs once at a time, also across a remount, and tells how to finish after success", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")), offering(build("0.1.16")));
    const first = show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    first.unmount();

    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    const busy = screen.getByRole("button", { name: "Getting it…" });
    fireEvent.click(busy);
    expect(p.installs).toHaveLength(1);

    p.installs[0]!.resolve({ kind: "disk-image", filename: "presenter-0.1.16.dmg", path: "/x/presenter-0.1.16.dmg" });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(p.installs).toHaveLength(2);
    p.installs[1]!.resolve({ kind: "disk-image", filename: "presenter-0.1.16.dmg", path: "/x/presenter-0.1.16.dmg" });
    await settle();
    expect(document.querySelector(".updatepanel__note:last-child")!.textContent).toBe(
      "The disk image is open. Drag Kelvor Zuzozeviz into Applications, replacing the old copy, then reopen it.",
    );
    expect(screen.queryByRole("button", { name: "Update now" })).toBeNull();
  });

  it("after a Linux package is handed to the installer, says to install it there", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.16")));
    show(p.platform);
    await settle();
    fireEvent.click(chip()!);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    p.installs[0]!.resolve({ kind: "package", filename: "presenter-0.1.16.deb", path: "/x/presenter-0.1.16.deb" });
    await settle();
    expect(document.querySelector(".updatepanel__note:last-child")!.textContent).toBe(
      "The package is open in your software installer. Install it there, replacing the old version, then reopen Kelvor Zuzozeviz.",
    );
    expect(screen.queryByRole("button", { name: "Update now" })).toBeNull();
  });

  it("never checks in the browser build", async () => {
    const p = updatePlatform(false);
    show(p.platform);
    focus();
    await settle();
    expect(p.checks).toEqual([]);
    expect(chip()).toBeNull();
  });

  it("stays silent when the check rejects or finds nothing newer", async () => {
    const p = updatePlatform();
    p.answers.push(offering(build("0.1.15")));
    show(p.platform);
    await settle();
    expect(chip()).toBeNull();
    vi.advanceTimersByTime(UPDATE_RECHECK_MS);
    focus(); // nothing queued: the check rejects
    await settle();
    expect(p.checks).toHaveLength(2);
    expect(chip()).toBeNull();
  });
});
