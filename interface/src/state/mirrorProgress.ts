// How much of the portfolio is on this laptop, as the launch gate, the mirror
// chip and the cockpit's status line show it. Progress is counted in bytes,
// never in items, and shown in whole percents.
import {
  assessLibraryHealth,
  resolvePlayability,
  type CatalogManifest,
  type LibraryHealth,
  type LocalLibraryState,
} from "@kelvor/shared";
import type { AppState, DownloadEntryPhase } from "./appState";

export interface MirrorInFlight {
  key: string;
  title: string;
  phase: Exclude<DownloadEntryPhase, "failed">;
  bytesDone: number;
  bytesTotal: number;
}

export interface MirrorFailure {
  key: string;
  title: string;
  error: string;
}

export interface MirrorProgress {
  /** Published items of the held catalogue. */
  total: number;
  /** Published items whose bytes are here, current or outdated. */
  present: number;
  /** Published items with no usable bytes. */
  missing: number;
  /** Published items whose bytes are a superseded version. */
  outdated: number;
  inFlight: MirrorInFlight[];
  failures: MirrorFailure[];
  bytesTotal: number;
  /** Bytes on the laptop, partial downloads included. */
  bytesFetched: number;
  /** 0 to 1, by bytes. */
  fraction: number;
  /** Everything published is here at its current version. */
  done: boolean;
  /** No pass runs, nothing is in flight, and at least one pass has ended. */
  settled: boolean;
}

export const FAILED_WITHOUT_TEXT = "Could not be fetched";

/**
 * Answers of `compute` remembered for the last library record seen with each
 * catalogue: a download's progress changes neither, and a catalogue of
 * thousands should not be walked again for every progress event.
 */
function byCatalogueAndLibrary<T>(compute: (manifest: CatalogManifest, local: LocalLibraryState) => T) {
  const held = new WeakMap<CatalogManifest, { local: LocalLibraryState; answer: T }>();
  return (manifest: CatalogManifest, local: LocalLibraryState): T => {
    const last = held.get(manifest);
    if (last && last.local === local) return last.answer;
    const answer = compute(manifest, local);
    held.set(manifest, { local, answer });
    return answer;
  };
}

const healthOf = byCatalogueAndLibrary(assessLibraryHealth);

export function selectHealth(state: AppState): LibraryHealth | null {
  return state.manifest ? healthOf(state.manifest, state.local) : null;
}

interface PublishedTally {
  total: number;
  present: number;
  missing: number;
  outdated: number;
  bytesTotal: number;
  toFetch: number;
}

const tallyOf = byCatalogueAndLibrary((manifest, local): PublishedTally => {
  const published = manifest.items.filter((item) => item.status === "published");
  let present = 0;
  let missing = 0;
  let outdated = 0;
  let bytesTotal = 0;
  let toFetch = 0;
  for (const item of published) {
    bytesTotal += item.payloadBytes;
    switch (resolvePlayability(item, local)) {
      case "ready":
        present += 1;
        break;
      case "stale":
        present += 1;
        outdated += 1;
        toFetch += item.payloadBytes;
        break;
      case "absent":
        missing += 1;
        toFetch += item.payloadBytes;
        break;
      case "unpublished":
        break;
    }
  }
  return { total: published.length, present, missing, outdated, bytesTotal, toFetch };
});

const NOTHING_PUBLISHED: PublishedTally = { total: 0, present: 0, missing: 0, outdated: 0, bytesTotal: 0, toFetch: 0 };

export function selectMirrorProgress(state: AppState): MirrorProgress {
  const { total, present, missing, outdated, bytesTotal, toFetch } = state.manifest
    ? tallyOf(state.manifest, state.local)
    : NOTHING_PUBLISHED;

  const inFlight: MirrorInFlight[] = [];
  const failures: MirrorFailure[] = [];
  let partial = 0;
  // Object keys keep the order in which they first entered the ledger (keys
  // hold a ":", so none is an array index that would be sorted first).
  for (const entry of Object.values(state.downloads)) {
    if (entry.phase === "failed") {
      failures.push({ key: entry.key, title: entry.title, error: entry.error || FAILED_WITHOUT_TEXT });
      continue;
    }
    inFlight.push({
      key: entry.key,
      title: entry.title,
      phase: entry.phase,
      bytesDone: entry.bytesDone,
      bytesTotal: entry.totalBytes,
    });
    partial += entry.bytesDone;
  }

  const bytesFetched = Math.min(Math.max(bytesTotal - toFetch + partial, 0), bytesTotal);
  return {
    total,
    present,
    missing,
    outdated,
    inFlight,
    failures,
    bytesTotal,
    bytesFetched,
    fraction: bytesTotal > 0 ? bytesFetched / bytesTotal : 1,
    // Unpublished items can never become playable; counting them would keep the gate shut for ever.
    done: total === 0 || (missing === 0 && outdated === 0),
    settled: !state.sync.running && inFlight.length === 0 && state.sync.passes > 0,
  };
}

/** A fraction as a whole percent, halves upward. */
export function wholePercent(fraction: number): number {
  return Math.floor(fraction * 100 + 0.5);
}

/** One row's percent, or null when its total is unknown. */
export function percentOf(done: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, wholePercent(done / total));
}

/** A title that fits the chip: at most 26 characters, else 25 and an ellipsis. */
export function shortTitle(title: string): string {
  const chars = [...title];
  if (chars.length <= 26) return title;
  return `${chars.slice(0, 25).join("").trimEnd()}…`;
}
