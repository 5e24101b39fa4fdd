// The interface's one seam to the shell or the browser. Each page makes its
// adapter once; the choice is made in the page, so one build runs in both.
import { BRIDGE_GLOBAL } from "./bridge-global";
import { createNativePlatform } from "./native";
import type { Platform } from "./types";
import { createWebPlatform } from "./web";

export * from "./types";
export { emptyStageState } from "./stage-state";
export { createNativePlatform, NativePlatform } from "./native";
export { createWebPlatform, WebPlatform } from "./web";

/** Whether the shell's bridge object is present in this page, whatever its value. */
export function isNativeRuntime(): boolean {
  return typeof window !== "undefined" && BRIDGE_GLOBAL in window;
}

export function createPlatform(): Platform {
  return isNativeRuntime() ? createNativePlatform() : createWebPlatform();
}
