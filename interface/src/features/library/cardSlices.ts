// What one grid card follows of the state: its download, its cover and
// whether it is queued. One subscription to the store serves every card, and
// a change reaches only the cards it concerns, in a step of its own after the
// dispatch: the rest of the screen has been drawn by then, so React need not
// walk a thousand cards to draw one.
import { useCallback, useSyncExternalStore } from "react";
import type { ManifestItem } from "@kelvor/shared";
import { thumbnailKey } from "../../lib/covers";
import type { AppState, DownloadEntry } from "../../state/appState";
import { useAppStore, type AppStoreHandle } from "../../state/appStore";

export interface CardSlice {
  entry: DownloadEntry | undefined;
  cover: string | undefined;
  queued: boolean;
}

/** The download key of an item's current version. */
export const downloadKeyOf = (item: ManifestItem) => `${item.itemId}:${item.currentVersionId}`;

/** The item id at the front of a download key or a cover key ("{itemId}:…"). */
const itemOfKey = (key: string) => key.slice(0, key.indexOf(":"));

function changedKeys<T>(before: Record<string, T>, after: Record<string, T>, out: Set<string>): void {
  for (const key of Object.keys(after)) if (before[key] !== after[key]) out.add(itemOfKey(key));
  for (const key of Object.keys(before)) if (!(key in after)) out.add(itemOfKey(key));
}

class CardHub {
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly slices = new Map<string, CardSlice>();
  private seen: AppState;
  private pending = new Set<string>();
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly store: AppStoreHandle) {
    this.seen = store.getState();
  }

  subscribe(itemId: string, listener: () => void): () => void {
    if (!this.unsubscribe) {
      this.seen = this.store.getState();
      this.unsubscribe = this.store.subscribe(this.onChange);
    }
    let set = this.listeners.get(itemId);
    if (!set) this.listeners.set(itemId, (set = new Set()));
    set.add(listener);
    return () => {
      set!.delete(listener);
      if (set!.size === 0) this.listeners.delete(itemId);
      if (this.listeners.size === 0 && this.unsubscribe) {
        this.unsubscribe();
        this.unsubscribe = null;
      }
    };
  }

  /** The same object while the item's slice is unchanged. */
  slice(item: ManifestItem): CardSlice {
    const state = this.store.getState();
    const next: CardSlice = {
      entry: state.downloads[downloadKeyOf(item)],
      cover: state.thumbnails[thumbnailKey(item)],
      queued: state.planned.includes(item.itemId),
    };
    const held = this.slices.get(item.itemId);
    if (held && held.entry === next.entry && held.cover === next.cover && held.queued === next.queued) return held;
    this.slices.set(item.itemId, next);
    return next;
  }

  private readonly onChange = (): void => {
    const before = this.seen;
    const after = this.store.getState();
    this.seen = after;
    const touched = this.pending;
    const first = touched.size === 0;
    if (before.downloads !== after.downloads) changedKeys(before.downloads, after.downloads, touched);
    if (before.thumbnails !== after.thumbnails) changedKeys(before.thumbnails, after.thumbnails, touched);
    if (before.planned !== after.planned) {
      const was = new Set(before.planned);
      const now = new Set(after.planned);
      for (const id of now) if (!was.has(id)) touched.add(id);
      for (const id of was) if (!now.has(id)) touched.add(id);
    }
    if (first && touched.size > 0) queueMicrotask(this.notify);
  };

  private readonly notify = (): void => {
    const touched = this.pending;
    this.pending = new Set();
    for (const itemId of touched) for (const listener of [...(this.listeners.get(itemId) ?? [])]) listener();
  };
}

const hubs = new WeakMap<AppStoreHandle, CardHub>();

/** The card's slice of the state; the card is drawn again only when that slice changes. */
export function useCardSlice(item: ManifestItem): CardSlice {
  const store = useAppStore();
  let hub = hubs.get(store);
  if (!hub) hubs.set(store, (hub = new CardHub(store)));
  const subscribe = useCallback((listener: () => void) => hub.subscribe(item.itemId, listener), [hub, item.itemId]);
  const snapshot = useCallback(() => hub.slice(item), [hub, item]);
  return useSyncExternalStore(subscribe, snapshot);
}
