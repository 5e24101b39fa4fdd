// The one door of a catalogue into the state: the revision guard, outdated
// copies, and the destructions the catalogue lists, carried out on this
// laptop. Files go first and records after, so an interruption leaves at worst
// a file the next apply finds again, never a library entry that plays nothing.
import {
  applyCatalogSync,
  forgetRemoved,
  isCopyOfHandedFile,
  formatBytes,
  planRemovals,
  type CatalogManifest,
  type LocalLibraryState,
  type RemovalTask,
} from "@kelvor/shared";
import type { LocalPurge, StoredBlob } from "../platform/types";
import type { Action, AppState } from "./appState";
import { thumbnailKeyBelongsTo } from "../lib/covers";
import { messageOf } from "../lib/failure";

/** What applying a catalogue removed from this laptop. */
export interface ApplyResult {
  removals: RemovalTask[];
  files: number;
  bytes: number;
}

export interface CatalogueHost {
  readonly stateRef: { readonly current: AppState };
  dispatch(action: Action): void;
  persist(doc: { local: LocalLibraryState; blobs: Record<string, StoredBlob>; planned: readonly string[] }): Promise<void>;
  purgeItemFiles(itemId: string): Promise<LocalPurge>;
  /** The time stamped on the record as `lastSyncAt`. */
  now?(): string;
}

const NOTHING: ApplyResult = Object.freeze({ removals: [], files: 0, bytes: 0 }) as ApplyResult;

/**
 * Copies of a file the catalogue no longer hands (another version, or a replaced master) stay
 * playable, marked stale. An entry written before entries named their file is judged by the
 * stored blob at its path, and takes its name from it when that shows another file.
 */
export function markOutdated(
  local: LocalLibraryState,
  manifest: CatalogManifest,
  blobs: Readonly<Record<string, StoredBlob>> = {},
): LocalLibraryState {
  let versions: LocalLibraryState["versions"] | null = null;
  for (const item of manifest.items) {
    if (!Object.hasOwn(local.versions, item.itemId)) continue;
    const entry = local.versions[item.itemId]!;
    const blob = Object.hasOwn(blobs, item.itemId) ? blobs[item.itemId] : undefined;
    const named =
      entry.artifactId === undefined && blob && blob.handle === entry.path && blob.versionId === entry.versionId
        ? { ...entry, artifactId: blob.artifactId, checksumSha256: blob.checksumSha256 }
        : entry;
    if (isCopyOfHandedFile(named, item) || entry.state !== "ready") continue;
    versions ??= { ...local.versions };
    versions[item.itemId] = { ...named, state: "stale" };
  }
  return versions ? { ...local, versions } : local;
}

export function removalFailedError(title: string, failure: unknown): string {
  return (
    `Could not delete the local copy of \u201c${title}\u201d, which the studio removed from the catalogue: ` +
    `${messageOf(failure, "unknown failure")} This will be tried again at the next sync.`
  );
}

export function filesLeftNotice(n: number): string {
  return n === 1
    ? "1 file of items the studio destroyed could not be deleted because something has it open. Deleted at the next sync."
    : `${n} files of items the studio destroyed could not be deleted because something has them open. Deleted at the next sync.`;
}

export function deferredRemovalNotice(n: number): string {
  return n === 1
    ? "The studio destroyed an item that is in this session\u2019s run of show. Its copy here is kept until the session ends and deleted at the next sync."
    : `The studio destroyed ${n} items that are in this session\u2019s run of show. Their copies here are kept until the session ends and deleted at the next sync.`;
}

/** The sentence that tells the rep what was deleted; null when nothing was. */
export function removalsAnnouncement(removals: readonly RemovalTask[], bytes: number): string | null {
  if (removals.length === 0) return null;
  const names = removals.map((r) => `\u201c${r.title}\u201d`).join(", ");
  const freed = bytes > 0 ? ` ${formatBytes(bytes)} of local copies deleted.` : "";
  return `Removed by the studio: ${names}.${freed}`;
}

/**
 * Whether the laptop's copies and run of show were made for another
 * workspace's catalogue (the server was rebuilt, or pointed elsewhere).
 * Unknown for a record written before the workspace was kept.
 */
function isAnotherWorkspace(manifest: CatalogManifest, local: LocalLibraryState, held: CatalogManifest | null): boolean {
  const known = local.catalogWorkspaceId ?? held?.workspaceId ?? null;
  return known !== null && known !== manifest.workspaceId;
}

/**
 * What this laptop holds of items a catalogue of another workspace lacks:
 * removals like the ones it lists, named by their ids (the old catalogue and
 * its titles are gone).
 */
function foreignRemovals(
  manifest: CatalogManifest,
  local: LocalLibraryState,
  heldItemIds: readonly string[],
  listed: ReadonlySet<string>,
): RemovalTask[] {
  const known = new Set(manifest.items.map((i) => i.itemId));
  const pins = new Set(local.pinned);
  const ids = new Set([...Object.keys(local.versions), ...heldItemIds]);
  const tasks: RemovalTask[] = [];
  for (const itemId of ids) {
    if (known.has(itemId) || listed.has(itemId)) continue;
    const versionId = Object.hasOwn(local.versions, itemId) ? local.versions[itemId]!.versionId : null;
    tasks.push({
      itemId,
      title: itemId,
      purgedAt: "",
      versionId,
      pinnedVersionId: versionId !== null && pins.has(versionId) ? versionId : null,
    });
  }
  return tasks;
}

/** Whether `manifest` is an older answer of the workspace whose catalogue is held. */
function isOlder(manifest: CatalogManifest, held: CatalogManifest | null): boolean {
  return held !== null && held.workspaceId === manifest.workspaceId && manifest.revision < held.revision;
}

/**
 * Applies a catalogue on top of a library record. Answers the removals that
 * are now gone from this laptop with the files and bytes they freed.
 */
export async function applyCatalogue(
  host: CatalogueHost,
  manifest: CatalogManifest,
  local: LocalLibraryState,
): Promise<ApplyResult> {
  const { stateRef } = host;
  const at = stateRef.current;
  // An older answer of the same workspace must not land after a newer one.
  // Another workspace counts again from its own start.
  if (isOlder(manifest, at.manifest)) return NOTHING;
  const who = { status: at.status, userId: at.user?.id ?? null };
  const stamp = host.now ? host.now() : new Date().toISOString();

  const foreign = isAnotherWorkspace(manifest, local, at.manifest);
  const prepared = markOutdated(applyCatalogSync(local, manifest, stamp), manifest, at.blobs);
  const heldItemIds = Object.keys(at.blobs);
  const deferItemIds = at.presenting.active ? at.presenting.queue : [];
  const plan = planRemovals(manifest, prepared, { heldItemIds, deferItemIds });
  // Copies of another workspace's items are never listed as removed by this
  // catalogue: without this they would stay on disk for good.
  // One on stage waits for the session's end, like a listed removal.
  const foreignDue: RemovalTask[] = [];
  let foreignKept = 0;
  if (foreign) {
    const listed = new Set([...plan.due, ...plan.deferred].map((t) => t.itemId));
    const deferred = new Set(deferItemIds);
    for (const task of foreignRemovals(manifest, prepared, heldItemIds, listed)) {
      if (deferred.has(task.itemId)) foreignKept += 1;
      else foreignDue.push(task);
    }
  }

  let files = 0;
  let bytes = 0;
  let left = 0;
  const gone: RemovalTask[] = [];
  const foreignGone: RemovalTask[] = [];
  // One after another: a purge is many file removals on the shell's main thread.
  for (const task of [...plan.due, ...foreignDue]) {
    const listedRemoval = !foreignDue.includes(task);
    try {
      const purge = await host.purgeItemFiles(task.itemId);
      // Only what the catalogue listed is announced, with the bytes it freed.
      if (listedRemoval) {
        files += purge.files;
        bytes += purge.bytes;
      }
      left += purge.filesLeft;
      if (purge.filesLeft === 0) (listedRemoval ? gone : foreignGone).push(task);
    } catch (e) {
      host.dispatch({ type: "error", error: removalFailedError(task.title, e) });
    }
  }
  // Until every copy of the other workspace is gone, the record keeps its
  // workspace, so the next apply looks for them again.
  foreignKept += foreignDue.length - foreignGone.length;

  // The purges were awaited: downloads may have committed to the record
  // meanwhile, and writing back the record as it was would undo them. A newer
  // catalogue may have landed meanwhile too: this one then stays out of the
  // state (its outdated marks would undo copies just verified at the newer
  // version), and only what its purges deleted is forgotten.
  const now = stateRef.current;
  const awaited = plan.due.length + foreignDue.length > 0;
  const superseded = awaited && isOlder(manifest, now.manifest);
  const base = superseded
    ? now.local
    : awaited
      ? markOutdated(applyCatalogSync(now.local, manifest, stamp), manifest, now.blobs)
      : prepared;
  const goneIds = new Set([...gone, ...foreignGone].map((t) => t.itemId));
  let blobs = now.blobs;
  let thumbnails = now.thumbnails;
  if (goneIds.size > 0) {
    blobs = {};
    for (const [itemId, blob] of Object.entries(now.blobs)) if (!goneIds.has(itemId)) blobs[itemId] = blob;
    thumbnails = {};
    for (const [key, url] of Object.entries(now.thumbnails)) {
      if (![...goneIds].some((itemId) => thumbnailKeyBelongsTo(key, itemId))) thumbnails[key] = url;
    }
  }
  if (left > 0) host.dispatch({ type: "notice", notice: filesLeftNotice(left) });
  const forgotten = forgetRemoved(base, [...gone, ...foreignGone]);
  const final =
    foreignKept > 0 && !superseded
      ? { ...forgotten, catalogWorkspaceId: local.catalogWorkspaceId ?? at.manifest?.workspaceId ?? null }
      : forgotten;

  // Another workspace's run of show names items this catalogue does not
  // have: none of them can come back, so they leave it with the copies.
  const inCatalogue = new Set(manifest.items.map((i) => i.itemId));
  const planned = now.planned.filter((id) => !goneIds.has(id) && (!foreign || superseded || inCatalogue.has(id)));
  if (planned.length !== now.planned.length) host.dispatch({ type: "plan-set", itemIds: planned });
  if (plan.deferred.length > 0) host.dispatch({ type: "notice", notice: deferredRemovalNotice(plan.deferred.length) });

  // A catalogue read for somebody who has signed out meanwhile is not theirs
  // to hold; what was deleted from the laptop is recorded all the same.
  const after = stateRef.current;
  if (!superseded && after.status === who.status && (after.user?.id ?? null) === who.userId) {
    host.dispatch({ type: "manifest", manifest });
  }
  host.dispatch({ type: "local", local: final });
  host.dispatch({ type: "blobs", blobs, thumbnails });
  await host.persist({ local: final, blobs, planned });
  return { removals: gone, files, bytes };
}
