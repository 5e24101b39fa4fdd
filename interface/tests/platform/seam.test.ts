import { afterEach, describe, expect, it } from "vitest";
import { createPlatform, emptyStageState, isNativeRuntime } from "../../src/platform";
import { NativePlatform } from "../../src/platform/native";
import { WebPlatform } from "../../src/platform/web";
import { BRIDGE_NAME } from "./fake-bridge";

afterEach(() => {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_NAME];
  window.history.replaceState(null, "", "/");
});

describe("createPlatform", () => {
  it.each([
    ["a bridge object", {}],
    ["a bridge property even when it holds null", null],
  ])("gives the desktop adapter to a page with %s", (_name, value) => {
    (window as unknown as Record<string, unknown>)[BRIDGE_NAME] = value;
    expect(isNativeRuntime()).toBe(true);
    const platform = createPlatform();
    expect(platform).toBeInstanceOf(NativePlatform);
    expect(platform.kind).toBe("native");
  });

  it("gives the browser adapter to a page without the bridge, whatever its address", () => {
    window.history.replaceState(null, "", "/index.html?stage=1&shell=1");
    expect(isNativeRuntime()).toBe(false);
    const platform = createPlatform();
    expect(platform).toBeInstanceOf(WebPlatform);
    expect(platform.kind).toBe("web");
  });
});

describe("emptyStageState", () => {
  it("is blank on deck page 1 and a new record each call", () => {
    const first = emptyStageState();
    expect(first).toEqual({
      blank: true,
      kind: null,
      itemId: null,
      title: null,
      url: null,
      mime: null,
      pageCount: null,
      deckPage: 1,
      cueInMs: null,
      cueOutMs: null,
      stale: false,
    });
    first.deckPage = 5;
    expect(emptyStageState().deckPage).toBe(1);
  });
});
