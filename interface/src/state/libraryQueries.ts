// Queries over the library that presenting reads.
import type { ManifestItem } from "@kelvor/shared";
import type { AppState } from "./appState";

/**
 * The item on stage while a session runs (the queue's entry at the session
 * index), otherwise the item selected in the library; null without a
 * catalogue, and null for a queue entry the catalogue no longer has.
 */
export function selectCurrentItem(state: AppState): ManifestItem | null {
  const manifest = state.manifest;
  if (!manifest) return null;
  const find = (id: string | null) => (id === null ? null : (manifest.items.find((i) => i.itemId === id) ?? null));
  const { active, queue, index } = state.presenting;
  if (active && queue.length > 0) {
    const id = queue[index];
    if (id !== undefined) return find(id);
  }
  return find(state.selectedItemId);
}
