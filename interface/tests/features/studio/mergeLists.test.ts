import { describe, expect, it } from "vitest";
import { mergeLists } from "../../../src/features/studio/mergeLists";

describe("mergeLists", () => {
  // base (as read), mine, theirs → merged
  it.each([
    ["nobody changed it", ["a", "b"], ["a", "b"], ["a", "b"], ["a", "b"]],
    ["only I changed it, order kept as I left it", ["a", "b"], ["b", "a", "c"], ["a", "b"], ["b", "a", "c"]],
    ["only they changed it", ["a"], ["a"], ["c", "a"], ["c", "a"]],
    ["both added different values", ["sports"], ["sports", "events-activations"], ["sports", "real-estate"], ["sports", "real-estate", "events-activations"]],
    ["both added the same value", ["a"], ["a", "b"], ["a", "b", "c"], ["a", "b", "c"]],
    ["I removed one, they added one", ["a", "b"], ["b"], ["a", "b", "c"], ["b", "c"]],
    ["they removed one, I added one", ["a", "b"], ["a", "b", "c"], ["b"], ["b", "c"]],
    ["each removed a different one", ["a", "b", "c"], ["b", "c"], ["a", "c"], ["c"]],
    ["I removed and re-added one while they added", ["a", "b"], ["b", "a"], ["a", "b", "c"], ["a", "b", "c"]],
    ["one removed what the other kept, from empty", [], ["x"], ["y"], ["y", "x"]],
    ["both emptied it differently", ["a", "b"], [], ["a"], []],
    ["years", [2023, 2024], [2023, 2024, 2025], [2024], [2024, 2025]],
  ])("%s", (_, base, mine, theirs, merged) => {
    expect(mergeLists<string | number>(base, mine, theirs)).toEqual(merged);
  });
});
