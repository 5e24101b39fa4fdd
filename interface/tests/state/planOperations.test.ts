import { describe, expect, it } from "vitest";
import type { Action } from "../../src/state/appState";
import { planOperations } from "../../src/state/operations/plan";
import { PresenterSession } from "../../src/state/session";
import { StateStore } from "../../src/state/store";
import { fakePlatform } from "./fakePlatform";

/** The operations over a real store, with every document write recorded. */
function harness(planned: string[] = []) {
  const store = new StateStore();
  store.dispatch({ type: "plan-set", itemIds: planned });
  const actions: Action[] = [];
  const writes: string[][] = [];
  const ops = planOperations({
    current: store.getState,
    dispatch: (a) => {
      actions.push(a);
      store.dispatch(a);
    },
    persist: async ({ planned: list }) => {
      writes.push(list.slice());
    },
  });
  return { ops, store, actions, writes, planned: () => store.getState().planned };
}

describe("the run of show's operations", () => {
  it("build on each other without a render between them", () => {
    const h = harness(["A", "X", "B", "C"]);
    h.ops.moveInPlan("A", 1);
    h.ops.moveInPlan("A", 1);
    h.ops.moveInPlan("A", 1);
    expect(h.planned()).toEqual(["X", "B", "C", "A"]);
    expect(h.writes).toEqual([
      ["X", "A", "B", "C"],
      ["X", "B", "A", "C"],
      ["X", "B", "C", "A"],
    ]);
  });

  it.each([
    { case: "arrow up at the top", run: (o: ReturnType<typeof harness>["ops"]) => o.moveInPlan("A", -1) },
    { case: "arrow down at the bottom", run: (o: ReturnType<typeof harness>["ops"]) => o.moveInPlan("C", 1) },
    { case: "a move to its own place", run: (o: ReturnType<typeof harness>["ops"]) => o.moveInPlanTo("B", 1) },
    { case: "an id that is not queued", run: (o: ReturnType<typeof harness>["ops"]) => o.moveInPlan("Z", 1) },
    { case: "adding what is all queued", run: (o: ReturnType<typeof harness>["ops"]) => o.addManyToPlan(["C", "A"]) },
  ])("writes nothing for $case", ({ run }) => {
    const h = harness(["A", "B", "C"]);
    run(h.ops);
    expect(h.writes).toEqual([]);
    expect(h.actions).toEqual([]);
  });

  it("clears at once, and writes nothing for a list already empty", () => {
    const h = harness(["A", "B"]);
    h.ops.clearPlan();
    h.ops.clearPlan();
    expect(h.writes).toEqual([[]]);
  });

  it("toggles, adds in order without doubling, and moves to a stored position clamped to the list", () => {
    const h = harness(["A"]);
    h.ops.togglePlanItem("B");
    h.ops.togglePlanItem("B");
    expect(h.planned()).toEqual(["A"]);
    h.ops.addManyToPlan(["C", "A", "D", "C"]);
    expect(h.planned()).toEqual(["A", "C", "D"]);
    h.ops.moveInPlanTo("A", 99);
    expect(h.planned()).toEqual(["C", "D", "A"]);
  });

  it("moves the stored entry the caller points at when an id is stored twice", () => {
    // A plan taken over whole may hold an id twice; setPlan keeps it as given.
    const h = harness();
    h.ops.setPlan(["A", "B", "A", "C"]);
    h.ops.moveInPlan("A", 1, 2);
    expect(h.planned()).toEqual(["A", "B", "C", "A"]);
    h.ops.moveInPlanTo("A", 0, 3);
    expect(h.planned()).toEqual(["A", "A", "B", "C"]);
    // A position that no longer holds the id falls back to its first place.
    h.ops.moveInPlan("C", -1, 0);
    expect(h.planned()).toEqual(["A", "A", "C", "B"]);
  });

  it("says a failed write in the error slot, keeps the list, and the next write carries it", async () => {
    const fake = fakePlatform();
    fake.failures.holdWrites = true;
    const session = new PresenterSession({ platform: fake.platform, baseUrl: "http://console.test" });
    const ops = planOperations({ current: session.getState, dispatch: session.dispatch, persist: session.persist });

    ops.togglePlanItem("A");
    fake.heldWrites.shift()!.fail("database error: disk I/O error");
    await session.writesSettled();
    await Promise.resolve();
    expect(session.getState().error).toBe("database error: disk I/O error");
    expect(session.getState().planned).toEqual(["A"]);

    ops.togglePlanItem("B");
    fake.heldWrites.shift()!.done();
    await session.writesSettled();
    expect(JSON.parse(fake.document!).planned).toEqual(["A", "B"]);
  });
});
