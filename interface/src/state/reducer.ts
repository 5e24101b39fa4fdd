import type { CatalogManifest, ManifestItem } from "@kelvor/shared";
import { initialState, type Action, type AppState } from "./appState";

/**
 * Which catalogue was mirrored for which account on which device. The account
 * and device are part of it so that someone else signing in on the same
 * laptop, with the catalogue unchanged, still gets a mirror pass of their own.
 */
export function mirrorKey(parts: {
  userId?: string | null;
  deviceId?: string | null;
  contentHash: string;
}): string {
  return [parts.userId || "nobody", parts.deviceId || "no-device", parts.contentHash].join(":");
}

/**
 * The list with the entry at `index` moved by `step`. Moving past either end
 * (or from -1, an id not in the list) answers an unchanged copy rather than
 * wrapping round, so the caller can tell nothing moved.
 */
export function moveWithin<T>(list: readonly T[], index: number, step: number): T[] {
  const out = list.slice();
  const target = index + step;
  if (index < 0 || index >= list.length || target < 0 || target >= list.length) return out;
  const [moved] = out.splice(index, 1);
  out.splice(target, 0, moved as T);
  return out;
}

/** The list with the entry at `from` moved to `to`, clamped into the list. */
export function moveTo<T>(list: readonly T[], from: number, to: number): T[] {
  const out = list.slice();
  if (from < 0 || from >= list.length) return out;
  const target = Math.min(Math.max(to, 0), list.length - 1);
  if (target === from) return out;
  const [moved] = out.splice(from, 1);
  out.splice(target, 0, moved as T);
  return out;
}

/**
 * The session's kept records of `queue` after a catalogue: each item the
 * catalogue lists takes its new record, and one it no longer lists keeps the
 * record held before.
 */
function sessionItems(
  queue: readonly string[],
  manifest: CatalogManifest | null,
  held: Readonly<Record<string, ManifestItem>>,
): Record<string, ManifestItem> {
  const wanted = new Set(queue);
  const items: Record<string, ManifestItem> = {};
  for (const item of manifest?.items ?? []) {
    if (wanted.has(item.itemId) && !Object.hasOwn(items, item.itemId)) items[item.itemId] = item;
  }
  for (const id of wanted) {
    if (!Object.hasOwn(items, id) && Object.hasOwn(held, id)) items[id] = held[id]!;
  }
  return items;
}

function clampIndex(index: number, length: number): number {
  return Math.min(Math.max(index, 0), Math.max(length - 1, 0));
}

/** The one pure update of the application state. */
export function reducer(state: AppState, action: Action): AppState {
  switch (action.type) {
    case "booting":
      return { ...state, status: "booting", error: null };

    case "signed-out": {
      // A fresh record: everything of the person goes. What belongs to the
      // laptop (the run of show, the mirrored bytes and their covers) stays.
      // The messages travel in the action because the rebuild would wipe a
      // message dispatched a step earlier.
      const fresh = initialState();
      return {
        ...fresh,
        status: "signed-out",
        notice: action.notice ?? null,
        error: action.error ?? null,
        planned: state.planned,
        local: state.local,
        blobs: state.blobs,
        thumbnails: state.thumbnails,
      };
    }

    case "signed-in":
      return {
        ...state,
        status: "ready",
        error: null,
        user: action.user,
        device: action.device,
        manifest: action.manifest,
        local: action.local,
        blobs: action.blobs,
      };

    case "pending-password":
      return {
        ...state,
        status: "ready",
        error: null,
        user: action.user,
        device: action.device,
        manifest: null,
        local: action.local,
        blobs: action.blobs,
      };

    case "password-set":
      return {
        ...state,
        user: state.user ? { ...state.user, mustChangePassword: false } : state.user,
      };

    case "mirrored":
      return { ...state, mirroredKey: action.key };

    case "manifest":
      if (!state.presenting.active) return { ...state, manifest: action.manifest };
      return {
        ...state,
        manifest: action.manifest,
        presenting: {
          ...state.presenting,
          items: sessionItems(state.presenting.queue, action.manifest, state.presenting.items),
        },
      };

    case "local":
      return { ...state, local: action.local };

    case "blobs":
      return {
        ...state,
        blobs: action.blobs,
        thumbnails: action.thumbnails ?? state.thumbnails,
      };

    case "sync-status":
      return {
        ...state,
        sync: { running: action.running, passes: action.passes ?? state.sync.passes },
      };

    case "download-queued":
      return { ...state, downloads: { ...state.downloads, [action.entry.key]: action.entry } };

    case "download-progress": {
      const entry = state.downloads[action.key];
      // Progress can arrive after the entry is gone; it must not bring it back
      // or cause a render.
      if (!entry) return state;
      return {
        ...state,
        downloads: {
          ...state.downloads,
          [action.key]: {
            ...entry,
            phase: action.phase,
            bytesDone: action.bytesDone,
            totalBytes: action.totalBytes,
          },
        },
      };
    }

    case "download-done": {
      const downloads = { ...state.downloads };
      delete downloads[action.key];
      const thumbnails =
        action.thumbnailHandle && action.thumbnailUrl
          ? { ...state.thumbnails, [action.thumbnailHandle]: action.thumbnailUrl }
          : state.thumbnails;
      return {
        ...state,
        downloads,
        blobs: { ...state.blobs, [action.blob.itemId]: action.blob },
        thumbnails,
      };
    }

    case "download-failed": {
      const entry = state.downloads[action.key];
      return {
        ...state,
        downloads: entry
          ? { ...state.downloads, [action.key]: { ...entry, phase: "failed", error: action.error } }
          : state.downloads,
      };
    }

    case "thumbnail":
      if (state.thumbnails[action.key] === action.url) return state;
      return { ...state, thumbnails: { ...state.thumbnails, [action.key]: action.url } };

    case "select-item":
      return { ...state, selectedItemId: action.itemId };

    case "suggestion":
      return { ...state, suggestion: action.suggestion };

    case "plan-set":
      return { ...state, planned: action.itemIds.slice() };

    case "notice":
      return { ...state, notice: action.notice };

    case "error":
      return { ...state, error: action.error };

    case "facets":
      return { ...state, addedFacets: action.added };

    case "present-start":
      return {
        ...state,
        stageUrl: action.stageUrl,
        presenting: {
          active: true,
          queue: action.queue.slice(),
          index: action.index,
          blank: false,
          startedAtMs: action.nowMs,
          elapsedMs: 0,
          deckPage: 1,
          items: sessionItems(action.queue, state.manifest, {}),
        },
      };

    case "present-goto":
      // A new slot is a new asset, so a deck always opens on its first page.
      return {
        ...state,
        stageUrl: action.stageUrl,
        presenting: {
          ...state.presenting,
          index: clampIndex(action.index, state.presenting.queue.length),
          deckPage: 1,
        },
      };

    case "present-blank":
      return { ...state, presenting: { ...state.presenting, blank: action.blank } };

    case "present-deck-page":
      // A page that is not a number (NaN from a parse, say) would leave the deck on no page.
      return {
        ...state,
        presenting: {
          ...state.presenting,
          deckPage: typeof action.page === "number" && Number.isFinite(action.page) ? Math.max(1, action.page) : 1,
        },
      };

    case "present-stop":
      return {
        ...state,
        stageUrl: null,
        // The kept records go with the session: the next sync deletes what they stood for.
        presenting: { ...state.presenting, active: false, blank: false, items: {} },
      };

    case "stage-url":
      return { ...state, stageUrl: action.stageUrl };

    case "tick": {
      const start = state.presenting.startedAtMs;
      return {
        ...state,
        presenting: { ...state.presenting, elapsedMs: start === null ? 0 : action.nowMs - start },
      };
    }

    default:
      return state;
  }
}
