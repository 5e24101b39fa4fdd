// The one update install of this window. It is kept outside the notice so
// that a notice shown again while an install still runs shows it running, and
// so that a second install can never start beside the first: both would
// share the one updates folder and empty it under each other.
import type { Platform, PublishedBuild, UpdateOutcome } from "../../platform/types";

let running = false;
const listeners = new Set<() => void>();

function set(value: boolean): void {
  running = value;
  for (const listener of [...listeners]) listener();
}

export function installRunning(): boolean {
  return running;
}

export function subscribeInstall(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Runs the install unless one runs already (then answers null without starting anything). */
export function runInstall(platform: Platform, build: PublishedBuild): Promise<UpdateOutcome> | null {
  if (running) return null;
  set(true);
  return platform.installUpdate(build).finally(() => set(false));
}
