// The state document: what this laptop keeps between starts. Written whole,
// by one writer (the provider root of the main window).
import { emptyLocalState, type LocalLibraryState, type LocalVersionState } from "@kelvor/shared";
import type { TelemetrySnapshot } from "../lib/telemetry";
import type { StoredBlob } from "../platform/types";

export const STORAGE_VERSION = 1;

export interface PersistedState {
  version: typeof STORAGE_VERSION;
  local: LocalLibraryState;
  /** Item id to the local copy of that item. */
  blobs: Record<string, StoredBlob>;
  /** The run of show: item ids in order. */
  planned: string[];
  telemetry: TelemetrySnapshot;
}

/** What boot takes from a stored document; telemetry is handed to the queue as it was found. */
export interface RestoredDocument {
  local: LocalLibraryState;
  blobs: Record<string, StoredBlob>;
  planned: string[];
  /** The stored queue, or null when the document holds none. */
  telemetry: { pending?: unknown; droppedCount?: unknown } | null;
}

type JsonRecord = Record<string, unknown>;

function isRecord(value: unknown): value is JsonRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const textOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";
const isText = (v: unknown): v is string => typeof v === "string";

function isVersionState(v: unknown): v is LocalVersionState {
  return (
    isRecord(v) &&
    isText(v.versionId) &&
    isText(v.state) &&
    (v.path === undefined || isText(v.path)) &&
    (v.artifactId === undefined || isText(v.artifactId)) &&
    (v.checksumSha256 === undefined || isText(v.checksumSha256)) &&
    (v.bytesDone === undefined || typeof v.bytesDone === "number") &&
    (v.verifiedAt === undefined || isText(v.verifiedAt))
  );
}

/**
 * The library record, member by member: one of the wrong type falls back to
 * the empty record's, the others stay. Dropping the whole record for one bad
 * member would fetch every item again.
 */
function readLocal(value: unknown): LocalLibraryState | null {
  if (!isRecord(value)) return null;
  const empty = emptyLocalState();
  const { catalogContentHash, catalogRevision, catalogWorkspaceId, versions, pinned, lastSyncAt } = value;
  const kept: Record<string, LocalVersionState> = {};
  if (isRecord(versions)) {
    for (const [itemId, entry] of Object.entries(versions)) {
      if (isVersionState(entry)) kept[itemId] = entry;
    }
  }
  return {
    catalogContentHash: textOrNull(catalogContentHash) ? catalogContentHash : empty.catalogContentHash,
    catalogRevision:
      typeof catalogRevision === "number" && Number.isFinite(catalogRevision) ? catalogRevision : empty.catalogRevision,
    ...(isText(catalogWorkspaceId) ? { catalogWorkspaceId } : {}),
    versions: kept,
    pinned: Array.isArray(pinned) ? pinned.filter(isText) : empty.pinned,
    lastSyncAt: textOrNull(lastSyncAt) ? lastSyncAt : empty.lastSyncAt,
  };
}

function isStoredBlob(v: unknown): v is StoredBlob {
  return (
    isRecord(v) &&
    isText(v.itemId) &&
    isText(v.versionId) &&
    isText(v.artifactId) &&
    isText(v.handle) &&
    typeof v.sizeBytes === "number" &&
    isText(v.checksumSha256) &&
    isText(v.mime) &&
    isText(v.filename) &&
    (isText(v.verifiedAt) || typeof v.verifiedAt === "number")
  );
}

function readBlobs(value: unknown): Record<string, StoredBlob> | null {
  if (!isRecord(value)) return null;
  const kept: Record<string, StoredBlob> = {};
  for (const [itemId, entry] of Object.entries(value)) {
    if (isStoredBlob(entry)) kept[itemId] = entry;
  }
  return kept;
}

/**
 * The document as boot reads it. Text that does not parse, or another version,
 * gives the empty library: a corrupt document must degrade to an empty
 * library, not to a start that fails every time. For the same reason a member
 * of the wrong shape (`"local": null`, a run of show that is not a list) counts
 * as absent, and entries that could not be used are left out.
 */
export function readPersistedState(text: string | null): RestoredDocument {
  const empty: RestoredDocument = { local: emptyLocalState(), blobs: {}, planned: [], telemetry: null };
  if (text === null) return empty;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return empty;
  }
  if (!isRecord(parsed) || parsed.version !== STORAGE_VERSION) return empty;
  return {
    local: readLocal(parsed.local) ?? emptyLocalState(),
    blobs: readBlobs(parsed.blobs) ?? {},
    planned: Array.isArray(parsed.planned) ? parsed.planned.filter(isText) : [],
    telemetry: isRecord(parsed.telemetry) ? parsed.telemetry : null,
  };
}

/** The document's text, its keys in their fixed order. */
export function persistedText(doc: Omit<PersistedState, "version">): string {
  const ordered: PersistedState = {
    version: STORAGE_VERSION,
    local: doc.local,
    blobs: doc.blobs,
    planned: doc.planned,
    telemetry: { pending: doc.telemetry.pending, droppedCount: doc.telemetry.droppedCount },
  };
  return JSON.stringify(ordered);
}

/**
 * Keeps one write of the document in flight. A write asked for while one
 * runs waits, and a newer one replaces it before it starts: each write holds
 * the whole document, so only the latest matters, and writing every
 * intermediate state after each of thousands of finished downloads would be
 * quadratic. Every caller's promise settles with the outcome of the write
 * that carried its document or a newer one.
 */
export class DocumentWriter<T = string> {
  private running: Promise<void> | null = null;
  private queued: { text: T; waiters: Array<{ done: () => void; fail: (e: unknown) => void }> } | null = null;

  constructor(private readonly write: (text: T) => Promise<void>) {}

  submit(text: T): Promise<void> {
    return new Promise<void>((done, fail) => {
      if (this.queued) {
        this.queued.text = text;
        this.queued.waiters.push({ done, fail });
      } else {
        this.queued = { text, waiters: [{ done, fail }] };
      }
      if (!this.running) this.pump();
    });
  }

  /** Settles when nothing is queued or being written. */
  async idle(): Promise<void> {
    while (this.running) await this.running;
  }

  private pump(): void {
    const next = this.queued;
    if (!next) return;
    this.queued = null;
    const run = (async () => {
      try {
        await this.write(next.text);
        for (const w of next.waiters) w.done();
      } catch (e) {
        for (const w of next.waiters) w.fail(e);
      }
    })();
    this.running = run.finally(() => {
      this.running = null;
      this.pump();
    });
  }
}

/**
 * A `verifiedAt` in seconds: whole Unix seconds on the desktop, an ISO-8601
 * time in the browser. Unknown counts as the oldest.
 */
function verifiedSeconds(value: string | number | undefined): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : Number.NEGATIVE_INFINITY;
  if (value === undefined || value === "") return Number.NEGATIVE_INFINITY;
  const n = /^\d+$/.test(value) ? Number(value) : Date.parse(value) / 1000;
  return Number.isFinite(n) ? n : Number.NEGATIVE_INFINITY;
}

/**
 * The restored library with the blob store's rows taken in: a file verified
 * and recorded by the blob store after the document was last written (the
 * application ended between the two) is in the library again, so no pass
 * fetches it a second time. A row is taken for an item the document does not
 * hold as ready, or holds from an earlier verification; the catalogue's apply
 * then marks it outdated if a newer version has been published since.
 */
export function adoptStoredBlobs(
  local: LocalLibraryState,
  blobs: Record<string, StoredBlob>,
  rows: readonly StoredBlob[],
): { local: LocalLibraryState; blobs: Record<string, StoredBlob> } {
  let versions: LocalLibraryState["versions"] | null = null;
  let adopted: Record<string, StoredBlob> | null = null;
  for (const row of rows) {
    const held = (versions ?? local.versions)[row.itemId];
    if (held && held.state === "ready") {
      if (held.path === row.handle) {
        // The library has it; only the blobs map may have missed it.
        if ((adopted ?? blobs)[row.itemId]?.handle !== row.handle) {
          adopted ??= { ...blobs };
          adopted[row.itemId] = row;
        }
        continue;
      }
      if (verifiedSeconds(held.verifiedAt) >= verifiedSeconds(row.verifiedAt)) continue;
    }
    versions ??= { ...local.versions };
    adopted ??= { ...blobs };
    versions[row.itemId] = {
      versionId: row.versionId,
      artifactId: row.artifactId,
      checksumSha256: row.checksumSha256,
      state: "ready",
      path: row.handle,
      verifiedAt: String(row.verifiedAt),
    };
    adopted[row.itemId] = row;
  }
  return { local: versions ? { ...local, versions } : local, blobs: adopted ?? blobs };
}
