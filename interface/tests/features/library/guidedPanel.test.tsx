import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { emptyBuyerContext, type BuyerContext, type RunOfShowSuggestion } from "@kelvor/shared";
import { GuidedPanel } from "../../../src/features/library/GuidedPanel";
import type { AppState } from "../../../src/state/appState";
import { item, localWith, manifest } from "../../state/catalogueFixtures";
import { deferred } from "../../api/fakes";
import { contextMocks, readyState, TestStore, WithContext } from "../context";

afterEach(() => {
  cleanup();
});

const ITEMS = [item("a", { title: "Opener" }), item("b", { title: "Proof deck", kind: "deck" }), item("c", { title: "Closer" })];

function plan(slots: Array<[string, RunOfShowSuggestion["slots"][number]["arc"], string]>, more: Partial<RunOfShowSuggestion> = {}) {
  return {
    slots: slots.map(([itemId, arc, reason]) => ({ itemId, arc, reason })),
    notes: [],
    totalSeconds: 120,
    targetSeconds: 1800,
    ...more,
  } satisfies RunOfShowSuggestion;
}

function showPanel(patch: Partial<AppState> = {}) {
  const store = new TestStore(
    readyState({
      manifest: manifest(ITEMS),
      local: localWith({ a: { versionId: "a-v1" }, b: { versionId: "b-v1" }, c: { versionId: "c-v1" } }),
      ...patch,
    }),
  );
  const mocks = contextMocks();
  const contexts: BuyerContext[] = [];
  function Holder() {
    const [context, setContext] = useState(() => emptyBuyerContext(30));
    return (
      <GuidedPanel
        context={context}
        onContextChange={(c) => {
          contexts.push(c);
          setContext(c);
        }}
      />
    );
  }
  render(
    <WithContext state={store.getState()} store={store} mocks={mocks}>
      <Holder />
    </WithContext>,
  );
  return { store, mocks, contexts, last: () => contexts[contexts.length - 1] };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
/** Refused, not disabled: a button that disables itself drops the focus. */
const refuses = (name: string | RegExp) => [button(name).disabled, button(name).getAttribute("aria-disabled")].join(" ");
const minutes = () => screen.getByRole("spinbutton", { name: "Meeting length in minutes" }) as HTMLInputElement;

describe("the guided panel", () => {
  it("cannot ask without a catalogue", () => {
    const { mocks } = showPanel({ manifest: null });
    expect(refuses("Suggest")).toBe("false true");
    fireEvent.click(button("Suggest"));
    expect(mocks.suggest).not.toHaveBeenCalled();
  });

  it("sends the length as typed, 30 for an emptied field, and objections in the order chosen", async () => {
    const { mocks, last } = showPanel();
    fireEvent.change(minutes(), { target: { value: "480" } });
    expect(last()?.meetingMinutes).toBe(480);
    fireEvent.change(minutes(), { target: { value: "" } });
    expect(last()?.meetingMinutes).toBe(30);
    expect(minutes().value).toBe("");
    fireEvent.change(minutes(), { target: { value: "0" } });
    expect(last()?.meetingMinutes).toBe(30);
    fireEvent.click(button("Budget"));
    fireEvent.click(button("Timeline"));
    fireEvent.change(screen.getByRole("combobox", { name: "Any sector" }), { target: { value: "healthcare" } });
    expect(last()?.objections).toEqual(["budget", "timeline"]);
    expect(last()?.sector).toBe("healthcare");
    fireEvent.click(button("Budget"));
    expect(last()?.objections).toEqual(["timeline"]);

    const answer = deferred<undefined>();
    mocks.suggest.mockImplementation(() => answer.promise);
    button("Suggest").focus();
    fireEvent.click(button("Suggest"));
    expect(refuses("Scoring…")).toBe("false true");
    expect(document.activeElement).toBe(button("Scoring…"));
    fireEvent.click(button("Scoring…"));
    expect(mocks.suggest).toHaveBeenCalledOnce();
    expect(mocks.suggest).toHaveBeenCalledWith(last());
    await act(async () => answer.resolve(undefined));
    expect(refuses("Suggest")).toBe("false false");
    expect(document.activeElement).toBe(button("Suggest"));
  });

  it.each([["600"], ["481"], ["4"], ["-30"], ["45.5"]])(
    "refuses a length of %s minutes in words and sends nothing",
    (typed) => {
      const { mocks, last } = showPanel();
      fireEvent.change(minutes(), { target: { value: "45" } });
      fireEvent.change(minutes(), { target: { value: typed } });
      const said = screen.getByRole("alert");
      expect(said.textContent).toBe("A meeting lasts 5 to 480 minutes, in whole minutes.");
      expect(minutes().getAttribute("aria-invalid")).toBe("true");
      expect(minutes().getAttribute("aria-describedby")).toBe(said.id);
      expect(last()?.meetingMinutes).toBe(45);
      expect(refuses("Suggest")).toBe("false true");
      fireEvent.click(button("Suggest"));
      expect(mocks.suggest).not.toHaveBeenCalled();

      fireEvent.change(minutes(), { target: { value: "5" } });
      expect(screen.queryByRole("alert")).toBeNull();
      fireEvent.click(button("Suggest"));
      expect(mocks.suggest).toHaveBeenCalledWith(expect.objectContaining({ meetingMinutes: 5 }));
    },
  );

  it("offers the workspace's added values in the sector menu", () => {
    showPanel({ addedFacets: { sectors: ["hospitality-tech"], serviceLines: [], regions: [] } });
    const options = [...screen.getByRole("combobox", { name: "Any sector" }).querySelectorAll("option")].map((o) => o.textContent);
    expect(options[0]).toBe("Any sector");
    expect(options).toContain("Hospitality Tech");
  });

  it("reads a one-slot plan with the plural, and takes it over into an empty run of show", () => {
    const { store } = showPanel({ suggestion: plan([["a", "hook", "Opens"]], { totalSeconds: 60, targetSeconds: 300 }) });
    expect(screen.getByText("1 slots · 1:00 of 5:00")).toBeTruthy();
    const take = button("Use as my run of show");
    expect(take.title).toBe("Make this the order you present in. It replaces whatever is in your run of show.");
    fireEvent.click(take);
    expect(store.getState().planned).toEqual(["a"]);
  });

  it("replaces three queued items whole", () => {
    const { store } = showPanel({
      planned: ["c", "b", "a"],
      suggestion: plan([
        ["b", "proof", "Numbers"],
        ["a", "hook", "Opens"],
      ]),
    });
    fireEvent.click(button("Replace my run of show (3)"));
    expect(store.getState().planned).toEqual(["b", "a"]);
    expect(button("Replace my run of show (2)")).toBeTruthy();
  });

  it("lists a slot whose item left with its bare id as no control, counts it as arriving, and fetches with every slot id", () => {
    const { mocks } = showPanel({
      local: localWith({ a: { versionId: "a-v1" } }),
      suggestion: plan([
        ["a", "hook", "Opens"],
        ["gone", "proof", "Was here"],
        ["c", "close", "Ends"],
      ]),
    });
    const slots = [...document.querySelectorAll(".slot")];
    expect(slots.map((s) => s.querySelector(".name")?.textContent)).toEqual(["Opener", "gone", "Closer"]);
    expect(slots.map((s) => s.getAttribute("role"))).toEqual(["button", null, "button"]);
    expect(slots.map((s) => s.querySelector(".num")?.textContent)).toEqual(["01", "02", "03"]);
    expect(slots.map((s) => s.querySelector(".badge")?.textContent ?? null)).toEqual([null, "still arriving", "still arriving"]);
    expect(slots[1]!.querySelector(".thumb img")).toBeNull();
    expect(screen.getByText(/^2 of these are still arriving on this laptop\./)).toBeTruthy();
    fireEvent.click(button("Fetch them now"));
    expect(mocks.syncNow).toHaveBeenCalledWith({ prefetchItemIds: ["a", "gone", "c"] });
  });

  it.each([
    ["the first slot's item has left the catalogue", ["gone", "a", "c"], { a: { versionId: "a-v1" } }, 1],
    ["the first slots have not arrived", ["b", "c", "a"], { a: { versionId: "a-v1" } }, 2],
    ["an outdated copy comes first", ["gone", "b", "a"], { a: { versionId: "a-v1" }, b: { versionId: "b-v0", state: "stale" as const } }, 1],
    ["every slot is ready", ["a", "b", "c"], { a: { versionId: "a-v1" }, b: { versionId: "b-v1" }, c: { versionId: "c-v1" } }, 0],
  ])("presents the plan from the first slot that plays here when %s", (_, ids, versions, start) => {
    const { mocks } = showPanel({
      local: localWith(versions),
      suggestion: plan(ids.map((id) => [id, "support", "why"] as [string, "support", string])),
    });
    fireEvent.click(button("Present this run of show"));
    expect(mocks.present).toHaveBeenCalledWith(ids, start);
  });

  it("opens a slot's preview with its arc and reason by click or key, and draws the server's text as text", () => {
    showPanel({
      suggestion: plan([["b", "proof", "<img src=x onerror=alert(1)> proves it"]], { notes: ["<b>Short</b> meeting"] }),
    });
    expect(document.querySelector(".guided img[src='x'], .guided b")).toBeNull();
    expect(screen.getByText("<b>Short</b> meeting").className).toBe("banner info");
    const slot = button("Look at Proof deck");
    fireEvent.keyDown(slot, { key: "Enter" });
    const dialog = screen.getByRole("dialog", { name: "Proof deck" });
    expect(dialog.querySelector(".label")?.textContent).toBe("Slot proof");
    expect(dialog.textContent).toContain("<img src=x onerror=alert(1)> proves it");
    fireEvent.click(button("Close"));
    fireEvent.click(slot);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("shows no arrival banner when every slot is ready, and says so when none is", () => {
    showPanel({ suggestion: plan([["a", "hook", "x"], ["c", "close", "y"]]) });
    expect(screen.queryByText(/still arriving on this laptop/)).toBeNull();
    expect(button("Present this run of show").disabled).toBe(false);
    cleanup();
    showPanel({ local: localWith({}), suggestion: plan([["a", "hook", "x"]]) });
    expect(button("Present this run of show").disabled).toBe(true);
    expect(screen.getByText("Nothing in this plan is downloaded yet.")).toBeTruthy();
  });

  it("clears the plan", () => {
    const { mocks } = showPanel({ suggestion: plan([["a", "hook", "x"]]) });
    fireEvent.click(button("Clear"));
    expect(mocks.clearSuggestion).toHaveBeenCalledTimes(1);
  });
});
