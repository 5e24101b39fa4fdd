// The download coordinator: runs the downloads of one mirror pass, three at a
// time, each tried up to three times with a fresh grant, and commits every
// finished download to the library record the moment it ends.
import {
  planSync,
  type CatalogManifest,
  type DownloadTask,
  type LocalLibraryState,
  type LocalVersionState,
} from "@kelvor/shared";
import type { DownloadGrant } from "../api";
import type { DownloadPhase, Platform, StoredBlob } from "../platform/types";
import type { DownloadEntry, DownloadEntryPhase } from "../state/appState";
import { messageOf } from "./failure";

/** Downloads running at once in one pass. */
export const MAX_CONCURRENT = 3;
/** Attempts per download, each with a grant of its own. */
export const MAX_ATTEMPTS = 3;
/** The waits after the first and the second failed attempt. */
export const RETRY_WAITS_MS: readonly number[] = [400, 800];

/** The words the progress views use for the phases of a download. */
export const DOWNLOAD_PHASE_LABELS: Readonly<Record<DownloadEntryPhase, string>> = Object.freeze({
  queued: "Waiting",
  connecting: "Connecting",
  downloading: "Downloading",
  verifying: "Checking",
  storing: "Keeping",
  failed: "Failed",
});

/** The one call the coordinator needs of the catalogue-server client. */
export interface DownloadApi {
  getDownloadGrant(artifactId: string): Promise<DownloadGrant>;
}

export interface DownloadCallbacks {
  onQueued(entry: DownloadEntry): void;
  onProgress(key: string, phase: DownloadPhase, bytesDone: number, totalBytes: number): void;
  onDone(key: string, blob: StoredBlob, thumbnailHandle: string | null, thumbnailUrl: string | null): void;
  onFailed(key: string, error: string): void;
  onStateChanged(local: LocalLibraryState): void;
}

export interface CoordinatorOptions {
  platform: Pick<Platform, "downloadAndStore" | "resolveUrl">;
  api: DownloadApi;
  callbacks: DownloadCallbacks;
  /**
   * The library record as it is now. A finished download is merged into it,
   * never into a copy taken when the pass started: a catalogue applied
   * meanwhile (outdated marks, forgotten items) must not be undone.
   */
  currentLocal(): LocalLibraryState;
  wait?: (ms: number) => Promise<void>;
}

export interface SyncOptions {
  prefetchItemIds?: readonly string[];
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** The record with one item's entry replaced by its verified download. */
export function withVerified(local: LocalLibraryState, task: DownloadTask, blob: StoredBlob): LocalLibraryState {
  const entry: LocalVersionState = {
    versionId: task.versionId,
    artifactId: task.artifactId,
    checksumSha256: blob.checksumSha256,
    state: "ready",
    path: blob.handle,
    verifiedAt: blob.verifiedAt,
  };
  return { ...local, versions: { ...local.versions, [task.itemId]: entry } };
}

export class DownloadCoordinator {
  /**
   * Moves on at every `cancelAll`. Work started under an older generation
   * takes no further task, makes no further attempt and reports nothing more
   * to the ledger, which by then belongs to somebody else's session.
   */
  private generation = 0;
  private readonly aborts = new Map<string, AbortController>();
  private readonly wait: (ms: number) => Promise<void>;

  constructor(private readonly options: CoordinatorOptions) {
    this.wait = options.wait ?? sleep;
  }

  /** The current generation; a pass compares it after each of its awaits. */
  get epoch(): number {
    return this.generation;
  }

  /**
   * Stops the running pass and aborts every download in flight; each of those
   * ends with its cancellation error, reported through `onFailed`.
   */
  cancelAll(): void {
    this.generation += 1;
    const aborts = [...this.aborts.values()];
    this.aborts.clear();
    for (const abort of aborts) abort.abort();
  }

  /** Runs the downloads that the planner finds missing; answers how many succeeded. */
  async sync(manifest: CatalogManifest, local: LocalLibraryState, options: SyncOptions = {}): Promise<number> {
    const epoch = this.generation;
    const plan = planSync(manifest, local, options.prefetchItemIds ? { prefetchItemIds: options.prefetchItemIds } : {});
    const tasks = plan.downloads;
    if (tasks.length === 0) return 0;

    let cursor = 0;
    let done = 0;
    const worker = async () => {
      while (this.generation === epoch) {
        const task = tasks[cursor];
        if (!task) return;
        cursor += 1;
        const blob = await this.downloadOne(task, epoch);
        if (!blob) continue;
        done += 1;
        // Committed at once: a pass cut short keeps everything it finished.
        this.options.callbacks.onStateChanged(withVerified(this.options.currentLocal(), task, blob));
      }
    };
    const workers = Math.max(1, Math.min(MAX_CONCURRENT, tasks.length));
    await Promise.all(Array.from({ length: workers }, worker));
    return done;
  }

  private async downloadOne(task: DownloadTask, epoch: number): Promise<StoredBlob | null> {
    const { api, platform, callbacks } = this.options;
    const live = () => this.generation === epoch;
    const abort = new AbortController();
    this.aborts.set(task.key, abort);
    callbacks.onQueued({
      key: task.key,
      itemId: task.itemId,
      title: task.title,
      phase: "queued",
      bytesDone: 0,
      totalBytes: task.totalBytes,
    });

    let lastError = "Download failed";
    try {
      for (let attempt = 1; attempt <= MAX_ATTEMPTS && live(); attempt += 1) {
        try {
          // Grants are short-lived: every attempt asks for its own.
          const grant = await api.getDownloadGrant(task.artifactId);
          let thumbnailUrl: string | null = null;
          if (task.thumbnailArtifactId) {
            thumbnailUrl = await api
              .getDownloadGrant(task.thumbnailArtifactId)
              .then((g) => g.url)
              .catch(() => null);
          }
          if (!live()) break;
          const outcome = await platform.downloadAndStore(
            {
              itemId: task.itemId,
              versionId: task.versionId,
              artifactId: task.artifactId,
              url: grant.url,
              thumbnailUrl,
              totalBytes: grant.sizeBytes > 0 ? grant.sizeBytes : task.sizeBytes,
              checksumSha256: grant.checksumSha256,
              mime: grant.mime,
              filename: grant.filename,
            },
            (p) => {
              if (live()) callbacks.onProgress(task.key, p.phase, p.bytesDone, p.totalBytes);
            },
            abort.signal,
          );
          let address: string | null = null;
          if (outcome.thumbnailHandle) {
            address = await platform
              .resolveUrl({ ...outcome.blob, handle: outcome.thumbnailHandle, mime: "image/jpeg" })
              .catch(() => null);
          }
          // The bytes are verified and on disk whoever is signed in now: record them.
          callbacks.onDone(task.key, outcome.blob, outcome.thumbnailHandle, address);
          return outcome.blob;
        } catch (e) {
          lastError = messageOf(e, lastError);
          if (!live()) break;
          const pause = RETRY_WAITS_MS[attempt - 1];
          if (attempt < MAX_ATTEMPTS && pause !== undefined) await this.wait(pause);
        }
      }
    } finally {
      if (this.aborts.get(task.key) === abort) this.aborts.delete(task.key);
    }
    // A download cancelled in flight ends failed too, so that no entry stays
    // queued or downloading; unless a newer pass has taken its key since.
    if (live() || !this.aborts.has(task.key)) callbacks.onFailed(task.key, lastError);
    return null;
  }
}
