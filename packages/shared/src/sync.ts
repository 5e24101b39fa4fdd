// Decisions about this laptop's copy of the catalogue, as pure functions over
// the manifest and the local record. Whoever owns the bytes carries them out.
// The mirror never blocks a live call: an outdated copy on disk can still be
// presented; presenting is refused only when there is nothing at all to show.

import {
  pickThumbnailArtifact,
  type CatalogManifest,
  type ItemKind,
  type LocalLibraryState,
  type ManifestItem,
} from "./records";

export type Playability = "ready" | "stale" | "absent" | "unpublished";

export type CatalogGateReason = "up-to-date" | "no-local-catalog" | "content-changed";

export type CatalogGateResult = {
  synced: boolean;
  localContentHash: string | null;
  remoteContentHash: string;
  remoteRevision: number;
  /** Informational only: decisions compare content hashes. */
  revisionsBehind: number;
  reason: CatalogGateReason;
  message: string;
};

export type LibraryHealth = {
  totalCount: number;
  ready: number;
  stale: number;
  absent: number;
  playableCount: number;
  outdatedCount: number;
  staleItemIds: string[];
  bytesRemaining: number;
};

export type GateSeverity = "ok" | "info" | "warn" | "critical";

export type BinaryGateResult = {
  canPresent: boolean;
  severity: GateSeverity;
  message: string;
  outdatedCount: number;
};

export type DownloadReason = "pinned" | "prefetch" | "outdated" | "missing" | "retry";

export type DownloadTask = {
  /** `{itemId}:{versionId}`: names the download in progress reports and cancellation. */
  key: string;
  itemId: string;
  versionId: string;
  artifactId: string;
  thumbnailArtifactId: string | null;
  title: string;
  kind: ItemKind;
  filename: string;
  mime: string;
  sizeBytes: number;
  checksumSha256: string;
  totalBytes: number;
  /** 1 needed next, 2 outdated, 3 nice to have; lower runs first. */
  priority: number;
  reason: DownloadReason;
};

export type PlanSyncOptions = {
  prefetchItemIds?: readonly string[];
  maxBytes?: number | null;
  retryItemIds?: readonly string[];
};

export type SyncPlan = {
  catalog: CatalogGateResult;
  binary: BinaryGateResult;
  health: LibraryHealth;
  downloads: DownloadTask[];
  deferred: DownloadTask[];
  downloadsBytes: number;
  deferredBytes: number;
  actions: string[];
};

export type RemovalTask = {
  itemId: string;
  title: string;
  purgedAt: string;
  versionId: string | null;
  pinnedVersionId: string | null;
};

export type RemovalOptions = {
  heldItemIds?: readonly string[];
  deferItemIds?: readonly string[];
};

export type RemovalPlan = {
  due: RemovalTask[];
  deferred: RemovalTask[];
};

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// Item ids come from outside; only the record's own keys count as entries.
function localEntry(local: LocalLibraryState, itemId: string) {
  return Object.hasOwn(local.versions, itemId) ? local.versions[itemId] : undefined;
}

export const CATALOG_GATE_MESSAGES: Readonly<Record<CatalogGateReason, string>> = {
  "no-local-catalog": "This device has no catalog yet. Syncing the portfolio before you can present.",
  "content-changed": "The portfolio has changed. Syncing the latest catalog before you can present.",
  "up-to-date": "Portfolio catalog is up to date.",
};

/** Compares content hashes, not revisions: a publish that changed nothing visible forces nothing. */
export function evaluateCatalogGate(manifest: CatalogManifest, local: LocalLibraryState): CatalogGateResult {
  const base = {
    localContentHash: local.catalogContentHash,
    remoteContentHash: manifest.contentHash,
    remoteRevision: manifest.revision,
  };
  if (local.catalogContentHash === null || local.catalogContentHash === undefined) {
    return {
      ...base,
      synced: false,
      revisionsBehind: manifest.revision,
      reason: "no-local-catalog",
      message: CATALOG_GATE_MESSAGES["no-local-catalog"],
    };
  }
  const revisionsBehind = Math.max(0, manifest.revision - local.catalogRevision);
  const reason: CatalogGateReason =
    local.catalogContentHash === manifest.contentHash ? "up-to-date" : "content-changed";
  return { ...base, synced: reason === "up-to-date", revisionsBehind, reason, message: CATALOG_GATE_MESSAGES[reason] };
}

/** The record after applying a manifest: its hash, its revision and the time; nothing else changes. */
export function applyCatalogSync(
  local: LocalLibraryState,
  manifest: CatalogManifest,
  at: string = new Date().toISOString(),
): LocalLibraryState {
  return {
    ...local,
    catalogContentHash: manifest.contentHash,
    catalogRevision: manifest.revision,
    catalogWorkspaceId: manifest.workspaceId,
    lastSyncAt: at,
  };
}

/** What a copy on this laptop is of: its version and, when known, its file and that file's digest. */
export type CopyIdentity = { versionId: string; artifactId?: string; checksumSha256?: string };

/**
 * Whether a copy is of the file the catalogue hands for the item now. A copy is outdated
 * whenever that file changes, not only its version: a master replaced within its version
 * hands reps a new file under the same version.
 */
export function isCopyOfHandedFile(copy: CopyIdentity, item: ManifestItem): boolean {
  if (copy.versionId !== item.currentVersionId) return false;
  if (copy.artifactId !== undefined && copy.artifactId !== item.presentationArtifactId) return false;
  const handed = item.artifacts.find((a) => a.id === item.presentationArtifactId);
  if (copy.checksumSha256 !== undefined && handed && !verifyChecksum(copy.checksumSha256, handed.checksumSha256)) {
    return false;
  }
  return true;
}

export function resolvePlayability(item: ManifestItem, local: LocalLibraryState): Playability {
  if (item.status !== "published") return "unpublished";
  const entry = localEntry(local, item.itemId);
  if (!entry) return "absent";
  // A copy of another file stays presentable; a record naming the handed file
  // that is not ready (it went back to it) must be fetched again.
  if (!isCopyOfHandedFile(entry, item)) return "stale";
  if (entry.state !== "ready") return "absent";
  return "ready";
}

export function assessLibraryHealth(manifest: CatalogManifest, local: LocalLibraryState): LibraryHealth {
  let ready = 0;
  let stale = 0;
  let absent = 0;
  let bytesRemaining = 0;
  const staleItemIds: string[] = [];
  for (const item of manifest.items) {
    switch (resolvePlayability(item, local)) {
      case "ready":
        ready += 1;
        break;
      case "stale":
        stale += 1;
        staleItemIds.push(item.itemId);
        bytesRemaining += item.payloadBytes;
        break;
      case "absent":
        absent += 1;
        bytesRemaining += item.payloadBytes;
        break;
      case "unpublished":
        break;
    }
  }
  staleItemIds.sort(codeUnitOrder);
  return {
    totalCount: manifest.items.length,
    ready,
    stale,
    absent,
    playableCount: ready + stale,
    outdatedCount: stale,
    staleItemIds,
    bytesRemaining,
  };
}

const codeUnitOrder = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function evaluateBinaryGate(health: LibraryHealth): BinaryGateResult {
  if (health.totalCount === 0) {
    return {
      canPresent: false,
      severity: "critical",
      message: "No published items are available. An operator needs to publish portfolio items.",
      outdatedCount: 0,
    };
  }
  if (health.playableCount === 0) {
    return {
      canPresent: false,
      severity: "critical",
      message: "Nothing has been downloaded to this device yet. Connect once to pull the portfolio.",
      outdatedCount: health.outdatedCount,
    };
  }
  if (health.outdatedCount > 0) {
    const n = health.outdatedCount;
    return {
      canPresent: true,
      severity: "warn",
      message: `${n} ${plural(n, "item", "items")} outdated \u00b7 syncing`,
      outdatedCount: n,
    };
  }
  if (health.absent > 0) {
    const n = health.absent;
    return {
      canPresent: true,
      severity: "info",
      message: `${n} ${plural(n, "item", "items")} not downloaded yet`,
      outdatedCount: 0,
    };
  }
  return { canPresent: true, severity: "ok", message: "Library is fully up to date.", outdatedCount: 0 };
}

function taskFor(item: ManifestItem, reason: DownloadReason, priority: number): DownloadTask | null {
  const artifact = item.artifacts.find((a) => a.id === item.presentationArtifactId);
  if (!artifact) return null;
  const cover = pickThumbnailArtifact(item.artifacts);
  return {
    key: `${item.itemId}:${item.currentVersionId}`,
    itemId: item.itemId,
    versionId: item.currentVersionId,
    artifactId: artifact.id,
    thumbnailArtifactId: cover?.id ?? null,
    title: item.title,
    kind: item.kind,
    filename: artifact.filename,
    mime: artifact.mime,
    sizeBytes: artifact.sizeBytes,
    checksumSha256: artifact.checksumSha256,
    totalBytes: artifact.sizeBytes + (cover?.sizeBytes ?? 0),
    priority,
    reason,
  };
}

const committed = (reason: DownloadReason) => reason === "pinned" || reason === "prefetch";

function compareTasks(a: DownloadTask, b: DownloadTask): number {
  if (a.priority !== b.priority) return a.priority - b.priority;
  if (committed(a.reason) !== committed(b.reason)) return committed(a.reason) ? -1 : 1;
  // Smallest first, so the library becomes useful sooner.
  if (a.totalBytes !== b.totalBytes) return a.totalBytes - b.totalBytes;
  return a.title.localeCompare(b.title);
}

/**
 * Which downloads a mirror pass runs, in order. Outdated copies come before
 * missing ones: wrong bytes in front of a client are worse than absent ones.
 */
export function planSync(
  manifest: CatalogManifest,
  local: LocalLibraryState,
  options: PlanSyncOptions = {},
): SyncPlan {
  const catalog = evaluateCatalogGate(manifest, local);
  const health = assessLibraryHealth(manifest, local);
  const binary = evaluateBinaryGate(health);

  const prefetch = new Set(options.prefetchItemIds ?? []);
  const retry = new Set(options.retryItemIds ?? []);
  const pins = new Set(local.pinned);

  const tasks: DownloadTask[] = [];
  for (const item of manifest.items) {
    const playability = resolvePlayability(item, local);
    if (playability === "unpublished" || playability === "ready") continue;
    const pinned = pins.has(item.currentVersionId) || prefetch.has(item.itemId);
    let task: DownloadTask | null;
    if (playability === "stale") {
      task = pinned ? taskFor(item, "pinned", 1) : taskFor(item, "outdated", 2);
    } else {
      const reason: DownloadReason = retry.has(item.itemId) ? "retry" : pinned ? "pinned" : "missing";
      task = taskFor(item, reason, pinned ? 1 : 3);
    }
    if (task) tasks.push(task);
  }
  tasks.sort(compareTasks);

  const cap = options.maxBytes;
  const downloads: DownloadTask[] = [];
  const deferred: DownloadTask[] = [];
  let running = 0;
  for (const task of tasks) {
    // What the rep committed to show always runs; its bytes still count against the cap.
    if (task.priority !== 1 && typeof cap === "number" && running + task.totalBytes > cap) {
      deferred.push(task);
      continue;
    }
    downloads.push(task);
    running += task.totalBytes;
  }

  const actions: string[] = [];
  if (!catalog.synced) actions.push(catalog.message);
  if (health.outdatedCount > 0) {
    const n = health.outdatedCount;
    actions.push(`Replacing ${n} outdated ${plural(n, "item", "items")}.`);
  }
  if (health.absent > 0) {
    const n = health.absent;
    actions.push(`${n} ${plural(n, "item", "items")} still to download.`);
  }
  if (deferred.length > 0) {
    const n = deferred.length;
    actions.push(`Deferring ${n} ${plural(n, "download", "downloads")} until the current batch finishes.`);
  }
  if (actions.length === 0) actions.push("Library is fully up to date and ready to present.");

  return {
    catalog,
    binary,
    health,
    downloads,
    deferred,
    downloadsBytes: sumBytes(downloads),
    deferredBytes: sumBytes(deferred),
    actions,
  };
}

const sumBytes = (tasks: readonly DownloadTask[]) => tasks.reduce((sum, t) => sum + t.totalBytes, 0);

/**
 * Local copies to delete because the workspace destroyed their items. Planned
 * again on every apply, so a deletion that failed once is tried again; a
 * deferred removal is never cancelled, only postponed.
 */
export function planRemovals(
  manifest: CatalogManifest,
  local: LocalLibraryState,
  options: RemovalOptions = {},
): RemovalPlan {
  const held = new Set(options.heldItemIds ?? []);
  const defer = new Set(options.deferItemIds ?? []);
  const pins = new Set(local.pinned);
  const plan: RemovalPlan = { due: [], deferred: [] };
  for (const removal of manifest.removed ?? []) {
    const entry = localEntry(local, removal.itemId);
    if (!entry && !held.has(removal.itemId)) continue;
    const versionId = entry?.versionId ?? null;
    const task: RemovalTask = {
      itemId: removal.itemId,
      title: removal.title,
      purgedAt: removal.purgedAt,
      versionId,
      pinnedVersionId: versionId !== null && pins.has(versionId) ? versionId : null,
    };
    (defer.has(removal.itemId) ? plan.deferred : plan.due).push(task);
  }
  return plan;
}

/** The record without what was actually deleted, so nothing on disk is left unnamed. */
export function forgetRemoved(local: LocalLibraryState, removed: readonly RemovalTask[]): LocalLibraryState {
  if (removed.length === 0) return local;
  const gone = new Set(removed.map((r) => r.itemId));
  const unpinned = new Set(removed.flatMap((r) => (r.pinnedVersionId === null ? [] : [r.pinnedVersionId])));
  const versions: LocalLibraryState["versions"] = {};
  for (const [itemId, entry] of Object.entries(local.versions)) {
    if (!gone.has(itemId)) versions[itemId] = entry;
  }
  const pinned = [...new Set(local.pinned.filter((id) => !unpinned.has(id)))];
  return { ...local, versions, pinned };
}

/**
 * Hex digests compared after trimming, case-insensitively. Every position is
 * compared so the time does not depend on where the first difference lies.
 */
export function verifyChecksum(actual: string, expected: string): boolean {
  const a = actual.trim().toLowerCase();
  const b = expected.trim().toLowerCase();
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i += 1) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

const DIGITS = /^[0-9]+$/;

function compareSegments(a: string | undefined, b: string | undefined): number {
  const aNum = a !== undefined && DIGITS.test(a);
  const bNum = b !== undefined && DIGITS.test(b);
  if (aNum && bNum) {
    // BigInt keeps long segments exact; the difference of short ones is the usual number.
    return Number(BigInt(a) - BigInt(b));
  }
  if (aNum) return 1;
  if (bNum) return -1;
  if (a === b) return 0;
  if (a === undefined) return -1;
  if (b === undefined) return 1;
  return a < b ? -1 : 1;
}

/** Positive when `a` is newer, negative when older, 0 when equal. */
export function compareVersions(a: string, b: string): number {
  const as = a.split(".");
  const bs = b.split(".");
  for (let i = 0; i < Math.max(as.length, bs.length); i += 1) {
    const c = compareSegments(as[i], bs[i]);
    if (c !== 0) return c;
  }
  return 0;
}
