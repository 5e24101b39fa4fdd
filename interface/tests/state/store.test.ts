import { afterEach, describe, expect, it, vi } from "vitest";
import { BACKGROUND_RENDER_MS, StateStore } from "../../src/state/store";

afterEach(() => {
  vi.useRealTimers();
});

const entry = (key: string) => ({ key, itemId: key, title: key, phase: "queued" as const, bytesDone: 0, totalBytes: 10 });

describe("the state store", () => {
  it("moves the synchronous copy with every dispatch, and tells the screens at once", () => {
    const store = new StateStore();
    const heard = vi.fn();
    store.subscribe(heard);
    store.dispatch({ type: "notice", notice: "hello" });
    expect(store.stateRef.current.notice).toBe("hello");
    expect(store.getState()).toBe(store.stateRef.current);
    expect(heard).toHaveBeenCalledTimes(1);
    // An action that changes nothing is not heard.
    store.dispatch({ type: "download-progress", key: "none", phase: "downloading", bytesDone: 1, totalBytes: 2 });
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("lets background reports reach the screens at most every 100 ms, or with the next ordinary dispatch", async () => {
    vi.useFakeTimers();
    const store = new StateStore();
    const heard = vi.fn();
    store.subscribe(heard);

    for (let i = 0; i < 50; i += 1) store.dispatchInBackground({ type: "download-queued", entry: entry(`k${i}`) });
    // The copy is current at once; the screens hear of it in one go.
    expect(Object.keys(store.stateRef.current.downloads)).toHaveLength(50);
    expect(heard).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(heard).toHaveBeenCalledTimes(1);

    store.dispatchInBackground({ type: "download-queued", entry: entry("late") });
    await vi.advanceTimersByTimeAsync(BACKGROUND_RENDER_MS - 1);
    expect(heard).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(heard).toHaveBeenCalledTimes(2);

    store.dispatchInBackground({ type: "download-queued", entry: entry("again") });
    store.dispatch({ type: "notice", notice: "now" });
    expect(heard).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(5 * BACKGROUND_RENDER_MS);
    expect(heard).toHaveBeenCalledTimes(3);
  });

  it("drops what it is sent once its owner has gone", () => {
    let open = true;
    const store = new StateStore(() => open);
    open = false;
    store.dispatch({ type: "notice", notice: "late" });
    store.dispatchInBackground({ type: "download-queued", entry: entry("late") });
    expect(store.stateRef.current.notice).toBeNull();
    expect(store.stateRef.current.downloads).toEqual({});
  });
});
