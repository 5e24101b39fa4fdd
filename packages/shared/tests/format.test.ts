import { describe, expect, it } from "vitest";
import { formatBytes, formatClock, formatDurationMs, formatRelative } from "../src/format";

describe("formatBytes", () => {
  it.each([
    [0, undefined, "0 B"],
    [-5, undefined, "0 B"],
    [Number.NaN, undefined, "0 B"],
    [Number.POSITIVE_INFINITY, undefined, "0 B"],
    [1, undefined, "1 B"],
    [1023, undefined, "1023 B"],
    [1024, undefined, "1.0 KB"],
    [1280, undefined, "1.3 KB"],
    [1_048_575, undefined, "1024.0 KB"],
    [1_048_576, undefined, "1.0 MB"],
    [1024 ** 3, undefined, "1.0 GB"],
    [1024 ** 4, undefined, "1.0 TB"],
    [1024 ** 5, undefined, "1024.0 TB"],
    [1536, 0, "2 KB"],
    [1_572_864, 2, "1.50 MB"],
  ])("%d bytes with %s decimals gives %j", (bytes, decimals, text) => {
    expect(formatBytes(bytes, decimals)).toBe(text);
  });
});

describe("formatDurationMs", () => {
  it.each([
    [0, "0:00"],
    [-1, "0:00"],
    [Number.NaN, "0:00"],
    [499, "0:00"],
    [500, "0:01"],
    [59_500, "1:00"],
    [61_000, "1:01"],
    [3_599_499, "59:59"],
    [3_599_500, "1:00:00"],
    [3_661_000, "1:01:01"],
    [36_000_000, "10:00:00"],
  ])("%d ms gives %j", (ms, text) => {
    expect(formatDurationMs(ms)).toBe(text);
  });
});

describe("formatClock", () => {
  it.each([
    [-5, "0:00"],
    [0, "0:00"],
    [0.5, "0:01"],
    [61, "1:01"],
    [3600, "60:00"],
    [7325.6, "122:06"],
    [Number.NaN, "0:00"],
  ])("%d s gives %j", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe("formatRelative", () => {
  const now = Date.parse("2025-06-01T12:00:00.000Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;
  it.each([
    ["29 seconds ago", ago(29_000), "just now"],
    ["30 seconds ago", ago(30_000), "1m ago"],
    ["a time in the future", ago(-5 * DAY), "just now"],
    ["59 minutes ago", ago(59 * MIN), "59m ago"],
    ["59.5 minutes ago", ago(59.5 * MIN), "1h ago"],
    ["23 hours ago", ago(23 * HOUR), "23h ago"],
    ["23.5 hours ago", ago(23.5 * HOUR), "1d ago"],
    ["29.5 days ago", ago(29.5 * DAY), "1mo ago"],
    ["100 days ago", ago(100 * DAY), "3mo ago"],
    ["345 days ago", ago(345 * DAY), "1y ago"],
    ["800 days ago", ago(800 * DAY), "2y ago"],
    ["an empty string", "", "never"],
    ["no time", null, "never"],
    ["garbage", "garbage", "unknown"],
  ])("%s gives the right words", (_label, iso, text) => {
    expect(formatRelative(iso, now)).toBe(text);
  });

  it("takes a Date as now, and the clock when none is given", () => {
    expect(formatRelative(ago(2 * HOUR), new Date(now))).toBe("2h ago");
    expect(formatRelative(new Date().toISOString())).toBe("just now");
  });
});
