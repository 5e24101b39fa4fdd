import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ManifestItem } from "@kelvor/shared";
import { LibraryShell } from "../../../src/features/library/LibraryShell";
import { library } from "../../state/libraryFixture";
import { ADA, contextMocks, TestStore, WithContext } from "../context";

// Each card reads its slice once per drawing, so counting the reads per
// item counts the drawings of each card.
const drawings = vi.hoisted(() => new Map<string, number>());
vi.mock("../../../src/features/library/cardSlices", async (original) => {
  const real = await original<typeof import("../../../src/features/library/cardSlices")>();
  return {
    ...real,
    useCardSlice: (item: ManifestItem) => {
      drawings.set(item.itemId, (drawings.get(item.itemId) ?? 0) + 1);
      return real.useCardSlice(item);
    },
  };
});

afterEach(() => {
  cleanup();
});

describe("the grid under a running download", () => {
  it("draws again only the card whose download moved", async () => {
    const store = new TestStore(
      library({
        user: { ...ADA, mustChangePassword: false },
        downloads: {
          "b:b-v1": { key: "b:b-v1", itemId: "b", title: "B", phase: "downloading", bytesDone: 0, totalBytes: 100 },
        },
      }),
    );
    render(
      <WithContext state={store.getState()} store={store} mocks={contextMocks()}>
        <LibraryShell />
      </WithContext>,
    );
    const before = new Map(drawings);
    await act(async () =>
      store.dispatch({ type: "download-progress", key: "b:b-v1", phase: "downloading", bytesDone: 40, totalBytes: 100 }),
    );
    await act(async () => store.dispatch({ type: "notice", notice: "Something else happened" }));
    const drawnAgain = [...drawings].filter(([id, n]) => n !== before.get(id)).map(([id, n]) => [id, n - before.get(id)!]);
    expect(drawnAgain).toEqual([["b", 1]]);
    expect(document.querySelector('[aria-label="Arena night reveal"] .mcard__flag')!.textContent).toBe("40%");
  });
});
