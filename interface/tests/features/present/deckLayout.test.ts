import { describe, expect, it } from "vitest";
import { clampPage, fitScale, pageAtCenter, pageForArrival } from "../../../src/features/present/deck-layout";

describe("clampPage", () => {
  it.each([
    [2.5, 10, 3],
    [2.49, 10, 2],
    [Number.NaN, 10, 1],
    [Number.POSITIVE_INFINITY, 10, 1],
    [4, 0, 1],
    [4, Number.NaN, 1],
    [0, 36, 1],
    [-3, 36, 1],
    [99, 36, 36],
    [40, 36, 36],
    [7, 9.7, 7],
    [12, 9.7, 9],
  ])("page %s of %s is %s", (page, count, expected) => {
    expect(clampPage(page, count)).toBe(expected);
  });
});

describe("pageAtCenter", () => {
  // Pages 100 high, 20 apart: 0–100, 120–220, 240–340.
  const bands = [0, 1, 2].map((i) => ({ top: i * 120, bottom: i * 120 + 100 }));

  it.each([
    [50, 0],
    [120, 1],
    [219.9, 1],
    // In the gap between pages 2 and 3: the nearer page.
    [222, 1],
    [238, 2],
    // Exactly halfway: the earlier page, page 2.
    [230, 1],
    [-40, 0],
    [900, 2],
  ])("a centre at %s is under band %s", (center, expected) => {
    expect(pageAtCenter(bands, center)).toBe(expected);
  });

  it("has no answer without bands", () => {
    expect(pageAtCenter([], 10)).toBeNull();
  });
});

describe("fitScale", () => {
  const page = { width: 960, height: 540 };
  it.each([
    [{ width: 1920, height: 0 }, page, 2],
    [{ width: 480, height: 2000 }, page, 0.5],
    [{ width: 0, height: 1080 }, page, null],
    [{ width: -1, height: 1080 }, page, null],
    [{ width: 1920, height: 1080 }, { width: 0, height: 540 }, null],
    [{ width: 1920, height: 1080 }, { width: 960, height: 0 }, null],
    [{ width: Number.NaN, height: 1080 }, page, null],
  ])("a box %o fits a page %o at %s", (box, pageSize, expected) => {
    expect(fitScale(box, pageSize)).toBe(expected);
  });
});

describe("pageForArrival", () => {
  it.each([
    ["deck-a", 9, "deck-a", 9],
    ["deck-b", 9, "deck-a", 1],
    [null, 4, null, 4],
    ["deck-a", 4, null, 1],
  ])("%s page %s while %s is on show gives page %s", (arriving, page, onShow, expected) => {
    expect(pageForArrival(arriving, page, onShow)).toBe(expected);
  });
});
