// When to ask whether a newer build is published, and what counts as newer.
// Kept apart from the notice so the rules can be read (and tested) alone:
// never a downgrade, and silence whenever there is no clear answer.
import { compareVersions } from "@kelvor/shared";
import type { PublishedBuild, UpdateCheck } from "../platform/types";

/** How long a check stands before a focus of the window is worth another. */
export const UPDATE_RECHECK_MS = 1_800_000;

export type UpdateVerdict =
  | { kind: "silent"; because: "up-to-date" | "unreachable" }
  | { kind: "available"; build: PublishedBuild };

export function isNewerVersion(published: string, running: string): boolean {
  return compareVersions(published, running) > 0;
}

export function updateVerdict(check: UpdateCheck): UpdateVerdict {
  if (!check.build) return { kind: "silent", because: "unreachable" };
  if (!isNewerVersion(check.build.version, check.running)) return { kind: "silent", because: "up-to-date" };
  return { kind: "available", build: check.build };
}

/** True when there was no check yet, or the last one is at least `UPDATE_RECHECK_MS` old. */
export function shouldRecheck(lastCheckMs: number | null, nowMs: number): boolean {
  return lastCheckMs === null || nowMs - lastCheckMs >= UPDATE_RECHECK_MS;
}
