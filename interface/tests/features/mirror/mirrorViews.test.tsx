import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { SyncBadge } from "../../../src/components/SyncBadge";
import { SyncPill } from "../../../src/components/SyncPill";
import { CatalogueWait } from "../../../src/features/mirror/CatalogueWait";
import { SyncGate } from "../../../src/features/mirror/SyncGate";
import { percentOf, selectMirrorProgress, shortTitle } from "../../../src/state/mirrorProgress";
import type { Action, AppState, DownloadEntry } from "../../../src/state/appState";
import { item, localWith, manifest } from "../../state/catalogueFixtures";
import { TestStore, WithContext, contextMocks, readyState } from "../context";

const MB = 1_000_000;

/** Ten published items of 1 MB: four here, one outdated, five missing, one of those half fetched. */
function tenItems(): AppState {
  const items = Array.from({ length: 10 }, (_, n) => item(`i${n}`, { payloadBytes: MB, title: `Item ${n}` }));
  return readyState({
    manifest: manifest([...items, item("draft", { status: "draft", payloadBytes: 50 * MB })]),
    local: localWith({
      i0: { versionId: "i0-v1" },
      i1: { versionId: "i1-v1" },
      i2: { versionId: "i2-v1" },
      i3: { versionId: "i3-v1" },
      i4: { versionId: "i4-v0" },
    }),
    downloads: { "i5:i5-v1": entry("i5", { bytesDone: MB / 2, totalBytes: MB, phase: "downloading" }) },
    sync: { running: true, passes: 0 },
  });
}

function entry(itemId: string, patch: Partial<DownloadEntry> = {}): DownloadEntry {
  return {
    key: `${itemId}:${itemId}-v1`,
    itemId,
    title: `Item ${itemId}`,
    phase: "downloading",
    bytesDone: 0,
    totalBytes: 1000,
    ...patch,
  };
}

function gate(state: AppState) {
  const calls: string[] = [];
  render(
    <SyncGate
      progress={selectMirrorProgress(state)}
      error={state.error}
      running={state.sync.running}
      onRetry={() => calls.push("retry")}
      onContinue={() => calls.push("continue")}
    />,
  );
  return calls;
}

function withContext(state: AppState, view: ReactElement) {
  const mocks = contextMocks();
  render(
    <WithContext state={state} mocks={mocks}>
      {view}
    </WithContext>,
  );
  return mocks;
}

const text = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

afterEach(() => {
  cleanup();
});

describe("mirror progress", () => {
  it("counts bytes, partial downloads included, over published items only", () => {
    const progress = selectMirrorProgress(tenItems());
    expect(progress).toMatchObject({
      total: 10,
      present: 5,
      missing: 5,
      outdated: 1,
      bytesTotal: 10 * MB,
      bytesFetched: 4.5 * MB,
      fraction: 0.45,
      done: false,
      settled: false,
    });
    expect(progress.inFlight).toEqual([
      { key: "i5:i5-v1", title: "Item i5", phase: "downloading", bytesDone: MB / 2, bytesTotal: MB },
    ]);
  });

  it("is done at once for a catalogue with nothing published, and for no catalogue at all", () => {
    for (const state of [readyState({ manifest: manifest([item("d", { status: "draft" })]) }), readyState()]) {
      expect(selectMirrorProgress(state)).toMatchObject({ done: true, fraction: 1, total: 0 });
    }
  });

  it.each([
    [1, 3, 33],
    [1, 8, 13],
    [5, 1000, 1],
    [3, 2, 100],
    [0, 0, null],
    [10, -1, null],
  ])("percentOf(%s, %s) is %s", (done, total, expected) => {
    expect(percentOf(done, total)).toBe(expected);
  });

  it("shortens a long title to 25 characters, trailing spaces dropped, and an ellipsis", () => {
    expect(shortTitle("Stadium night-mode reveal")).toBe("Stadium night-mode reveal");
    expect(shortTitle("Harbour Tower lobby render sequence")).toBe("Harbour Tower lobby rende…");
    expect(shortTitle("Twenty four chars title  and more")).toBe("Twenty four chars title…");
  });
});

describe("the launch gate", () => {
  it("shows the bar at 45 % with the asset count and the bytes", () => {
    gate(tenItems());
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("45");
    expect(bar.className).toBe("progress gate__bar");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("45%");
    expect(document.querySelector(".gate__meta")?.textContent).toBe("5 of 10 assets on this laptop4.3 MB / 9.5 MB");
    expect(text(".gate__title")).toEqual(["Getting this laptop ready"]);
    expect(text(".gate__list li")).toEqual(["Item i5Downloading · 488.3 KB / 976.6 KB"]);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("is never stalled before the first pass has ended, whatever is missing", () => {
    const state = { ...tenItems(), downloads: {}, sync: { running: false, passes: 0 } };
    gate(state);
    expect(text(".gate__title")).toEqual(["Getting this laptop ready"]);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("after a pass that could not read the catalogue offers to try again or to continue without the missing ones", () => {
    const calls = gate({
      ...tenItems(),
      downloads: {},
      sync: { running: false, passes: 1 },
      error: "Could not fetch the portfolio catalog",
    });
    expect(text(".gate__title")).toEqual(["Some of the portfolio is missing"]);
    expect(text(".banner.error")).toEqual(["Could not fetch the portfolio catalog"]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    const onward = screen.getByRole("button", { name: "Continue with 6 missing" });
    expect(onward.className).toBe("secondary");
    expect(onward.title).toBe("Open the library with the assets that are already on this device");
    fireEvent.click(onward);
    expect(calls).toEqual(["retry", "continue"]);
  });

  it("lists the first four rows and the first three failures, each with how many more there are", () => {
    const downloads: Record<string, DownloadEntry> = {};
    for (const id of ["a", "b", "c", "d", "e", "f"]) downloads[`${id}:${id}-v1`] = entry(id);
    gate({ ...tenItems(), downloads });
    expect(text(".gate__list li")).toHaveLength(5);
    expect(text(".gate__list li").at(-1)).toBe("and 2 more");

    cleanup();
    const failed: Record<string, DownloadEntry> = {};
    for (const id of ["a", "b", "c", "d"]) failed[`${id}:${id}-v1`] = entry(id, { phase: "failed", error: "server returned 404" });
    failed["e:e-v1"] = entry("e", { phase: "failed" });
    gate({ ...tenItems(), downloads: failed, sync: { running: false, passes: 1 } });
    expect(text(".gate__failures .label")).toEqual(["5 assets could not be fetched"]);
    expect(text(".gate__failures li")).toEqual([
      "Item aserver returned 404",
      "Item bserver returned 404",
      "Item cserver returned 404",
      "and 2 more",
    ]);
  });

  it("says a failure to read the catalogue as an alert", () => {
    gate({ ...tenItems(), error: "The catalogue could not be read: the server answered 503", sync: { running: false, passes: 1 } });
    expect(screen.getByRole("alert").textContent).toBe("The catalogue could not be read: the server answered 503");
  });

  it("says it is checking the studio while a pass runs with nothing in flight", () => {
    gate({ ...tenItems(), downloads: {}, sync: { running: true, passes: 0 } });
    expect(screen.getByText("Checking the studio for anything new…")).not.toBeNull();
  });
});

describe("the focus at the gate", () => {
  it("goes from Try again to the gate's heading when the pass it starts takes the buttons away", () => {
    const stalled: AppState = { ...tenItems(), downloads: {}, sync: { running: false, passes: 1 } };
    const drawn = (state: AppState) => (
      <SyncGate
        progress={selectMirrorProgress(state)}
        error={null}
        running={state.sync.running}
        onRetry={() => undefined}
        onContinue={() => undefined}
      />
    );
    const view = render(drawn(stalled));
    const retry = screen.getByRole("button", { name: "Try again" });
    retry.focus();
    fireEvent.click(retry);
    view.rerender(drawn({ ...stalled, sync: { running: true, passes: 1 } }));
    expect(screen.queryByRole("button")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Getting this laptop ready" }));
  });

  it("says so through a status region when Try again ends short again, the heading keeping the focus", () => {
    const stalled: AppState = { ...tenItems(), downloads: {}, sync: { running: false, passes: 1 } };
    const drawn = (state: AppState) => (
      <SyncGate
        progress={selectMirrorProgress(state)}
        error={null}
        running={state.sync.running}
        onRetry={() => undefined}
        onContinue={() => undefined}
      />
    );
    const view = render(drawn(stalled));
    const region = screen.getByRole("status");
    screen.getByRole("button", { name: "Try again" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    view.rerender(drawn({ ...stalled, sync: { running: true, passes: 1 } }));
    expect(region.textContent).toBe("");
    view.rerender(drawn({ ...stalled, sync: { running: false, passes: 2 } }));
    const heading = screen.getByRole("heading", { level: 1, name: "Some of the portfolio is missing" });
    expect([document.activeElement, region.textContent]).toEqual([heading, "Some of the portfolio is missing"]);
  });

  it("takes the focus on its heading when it replaces a form that has gone", () => {
    render(<CatalogueWait error="The catalogue is busy" notice={null} running={false} onRetry={() => undefined} />);
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Getting this laptop ready" }));
  });

  it("stays on Try again while the catalogue is read again, refusing a second press", async () => {
    const retries: string[] = [];
    const drawn = (running: boolean) => (
      <CatalogueWait error="The catalogue is busy" notice={null} running={running} onRetry={() => retries.push("retry")} />
    );
    const view = render(drawn(false));
    const retry = screen.getByRole("button", { name: "Try again" });
    retry.focus();
    fireEvent.click(retry);
    view.rerender(drawn(true));
    await act(async () => undefined);
    expect([document.activeElement, retry.getAttribute("aria-disabled")]).toEqual([retry, "true"]);
    fireEvent.click(retry);
    expect(retries).toEqual(["retry"]);
  });
});

describe("the mirror chip", () => {
  const running = (downloads: Record<string, DownloadEntry>) => ({ ...tenItems(), downloads });

  it.each([
    ["a pass with nothing in flight", running({}), "Checking the catalogue…"],
    [
      "one row with a 30-character title",
      running({ "a:a-v1": entry("a", { title: "Harbour Tower lobby render seq", bytesDone: 250, totalBytes: 1000 }) }),
      "Getting Harbour Tower lobby rende… \u2014 25%",
    ],
    [
      "rows at 80 %, 20 % and an unknown total",
      running({
        "a:a-v1": entry("a", { bytesDone: 800 }),
        "b:b-v1": entry("b", { bytesDone: 200 }),
        "c:c-v1": entry("c", { totalBytes: 0 }),
      }),
      "Getting 3",
    ],
    [
      "rows at 80 % and 20 %",
      running({ "a:a-v1": entry("a", { bytesDone: 800 }), "b:b-v1": entry("b", { bytesDone: 200 }) }),
      "Getting 2 \u2014 20%",
    ],
    [
      "two failures and no pass",
      {
        ...tenItems(),
        sync: { running: false, passes: 1 },
        downloads: { "a:a-v1": entry("a", { phase: "failed" }), "b:b-v1": entry("b", { phase: "failed" }) },
      },
      "2 could not be fetched",
    ],
    ["items missing and no pass", { ...tenItems(), downloads: {}, sync: { running: false, passes: 1 } }, "6 still to fetch"],
    [
      "everything here",
      readyState({ manifest: manifest([item("a")]), local: localWith({ a: { versionId: "a-v1" } }) }),
      "Everything in the catalogue is here",
    ],
  ])("reads its label for %s", (_name, state, label) => {
    withContext(state, <SyncPill />);
    expect(document.querySelector(".mirrorchip .chip")?.textContent).toBe(label);
  });

  it("shows a static chip until the catalogue is read", () => {
    withContext(readyState(), <SyncPill />);
    const chip = document.querySelector(".chip.static") as HTMLElement;
    expect(chip.textContent).toBe("Loading");
    expect(chip.title).toBe("Reading the catalogue");
  });

  it("opens its panel on hover: five rows named, the rest counted, a row without a total showing its phase", () => {
    const downloads: Record<string, DownloadEntry> = {};
    for (const id of ["a", "b", "c", "d", "e", "f"]) downloads[`${id}:${id}-v1`] = entry(id, { bytesDone: 500 });
    downloads["a:a-v1"] = entry("a", { totalBytes: 0, phase: "connecting" });
    withContext({ ...tenItems(), downloads }, <SyncPill />);
    const wrapper = document.querySelector(".mirrorchip") as HTMLElement;
    // During a pass the chip refuses presses but keeps the focus, and it is named by what it shows.
    const button = screen.getByRole("button", { name: "Getting 6" }) as HTMLButtonElement;
    expect([button.disabled, button.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    expect(wrapper.hasAttribute("aria-label")).toBe(false);

    fireEvent.mouseEnter(wrapper);
    expect(document.querySelector(".mirrorchip .chip")?.getAttribute("aria-describedby")).toBe("mirror-panel");
    expect(text(".mirrorpanel__label")).toEqual(["Mirroring the portfolio"]);
    expect(text(".mirrorpanel__meta")).toEqual(["5 of 10 published assets on this laptop 6 items still to fetch"]);
    expect(text(".mirrorpanel__list > li")).toHaveLength(6);
    expect(text(".mirrorpanel__list > li").at(-1)).toBe("and 1 more");
    const first = document.querySelector(".mirrorpanel__list > li")!;
    expect(first.querySelector(".mirrorpanel__row .mono")?.textContent).toBe("Connecting");
    expect(first.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("0");
    expect(first.querySelector("[role=progressbar]")?.getAttribute("aria-label")).toBe("Item a: Connecting");
    expect(first.querySelector(".mirrorpanel__phase")?.textContent).toBe("Connecting");
    expect(text(".mirrorpanel__phase")[1]).toBe("Downloading · 500 B of 1000 B");

    fireEvent.mouseLeave(wrapper);
    expect(document.querySelector(".mirrorpanel")).toBeNull();
  });

  it("keeps the focus through a pass it starts, refusing presses until the pass ends", () => {
    const store = new TestStore(readyState({ manifest: manifest([item("a")]), local: localWith({ a: { versionId: "a-v1" } }) }));
    const mocks = contextMocks();
    render(
      <WithContext state={store.getState()} mocks={mocks} store={store}>
        <SyncPill />
      </WithContext>,
    );
    const button = () => document.querySelector(".mirrorchip .chip") as HTMLButtonElement;
    button().focus();
    fireEvent.click(button());
    act(() => store.dispatch({ type: "sync-status", running: true }));
    expect([document.activeElement === button(), button().disabled, button().getAttribute("aria-disabled")]).toEqual([
      true,
      false,
      "true",
    ]);
    fireEvent.click(button());
    expect(mocks.syncNow).toHaveBeenCalledOnce();
    act(() => store.dispatch({ type: "sync-status", running: false, passes: 1 }));
    expect(document.activeElement).toBe(button());
    expect(button().getAttribute("aria-disabled")).toBe("false");
  });

  it("tells a pass's start and end, and what could not be fetched, through a status region there from the first", () => {
    const store = new TestStore(readyState());
    render(
      <WithContext state={store.getState()} mocks={contextMocks()} store={store}>
        <SyncPill />
      </WithContext>,
    );
    const region = () => screen.getByRole("status");
    const first = region();
    expect(first.textContent).toBe("");
    const heard: (string | null)[] = [];
    const told = (action: Action) => {
      act(() => store.dispatch(action));
      heard.push(region().textContent);
    };
    told({ type: "manifest", manifest: manifest([item("a"), item("b"), item("c")]) });
    told({ type: "sync-status", running: true });
    told({ type: "download-queued", entry: entry("a") });
    told({ type: "download-failed", key: "a:a-v1", error: "server returned 404" });
    told({ type: "download-queued", entry: entry("b") });
    told({ type: "download-failed", key: "b:b-v1", error: "server returned 404" });
    told({ type: "sync-status", running: false, passes: 1 });
    told({ type: "sync-status", running: true });
    expect(heard).toEqual([
      "",
      "Mirroring the portfolio",
      "Mirroring the portfolio",
      "Mirroring the portfolio",
      "Mirroring the portfolio",
      "Mirroring the portfolio",
      "2 assets could not be fetched",
      "Mirroring the portfolio",
    ]);
    expect(region()).toBe(first);
  });

  it("lists failures in its panel and starts a pass when pressed", () => {
    const mocks = withContext(
      {
        ...tenItems(),
        sync: { running: false, passes: 1 },
        downloads: { "a:a-v1": entry("a", { phase: "failed", error: "checksum mismatch: expected aa, got bb" }) },
      },
      <SyncPill />,
    );
    const button = document.querySelector(".mirrorchip .chip") as HTMLButtonElement;
    fireEvent.focus(button);
    expect(text(".mirrorpanel__label")).toEqual(["Some assets did not arrive"]);
    expect(text(".mirrorpanel__failures .label")).toEqual(["1 asset could not be fetched"]);
    expect(text(".mirrorpanel__failures li")).toEqual(["Item a checksum mismatch: expected aa, got bb"]);
    fireEvent.click(button);
    expect(mocks.syncNow).toHaveBeenCalledOnce();
  });
});

describe("the status line", () => {
  it("counts failed and unfinished downloads apart", () => {
    withContext(
      {
        ...tenItems(),
        sync: { running: false, passes: 1 },
        downloads: {
          "a:a-v1": entry("a", { phase: "failed" }),
          "b:b-v1": entry("b", { phase: "failed", error: "server returned 404" }),
        },
      },
      <SyncBadge />,
    );
    const line = document.querySelector(".statusbar") as HTMLElement;
    expect(line.className).toBe("statusbar warn");
    expect(text(".badge.danger")).toEqual(["2 failed"]);
    expect(line.textContent).not.toContain("downloading");
    // The library record has not taken this catalogue's hash yet.
    expect(line.textContent).toContain("Catalogue changed \u2014 syncing will update it");
  });

  it("gives the verdict's sentence while a pass runs, with what is arriving, and refuses its button, keeping the focus", () => {
    const mocks = withContext(tenItems(), <SyncBadge />);
    const line = document.querySelector(".statusbar") as HTMLElement;
    expect(line.textContent).toBe("1 item outdated \u00b7 syncing· 1 downloadingSyncing…");
    const button = screen.getByRole("button") as HTMLButtonElement;
    expect([button.disabled, button.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    fireEvent.click(button);
    expect(mocks.syncNow).not.toHaveBeenCalled();
  });

  it("waits for the catalogue, then offers to sync", () => {
    withContext(readyState(), <SyncBadge />);
    expect(document.querySelector(".statusbar")?.textContent).toBe("Fetching the portfolio catalogue…");
    cleanup();
    const mocks = withContext(
      readyState({
        manifest: manifest([item("a")], { contentHash: "h" }),
        local: { ...localWith({ a: { versionId: "a-v1" } }), catalogContentHash: "h" },
      }),
      <SyncBadge />,
    );
    expect(document.querySelector(".statusbar")?.className).toBe("statusbar ok");
    fireEvent.click(screen.getByRole("button", { name: "Sync now" }));
    expect(mocks.syncNow).toHaveBeenCalledOnce();
  });
});
