// Small catalogues and the pieces around them for the mirror's tests: items
// built from a few facts, stored blobs as the shell records them, and a
// platform whose downloads the test finishes by hand.
import type {
  ArtifactRef,
  CatalogManifest,
  ItemKind,
  ItemStatus,
  LocalLibraryState,
  ManifestItem,
  ManifestRemoval,
} from "@kelvor/shared";
import type { DownloadProgress, DownloadRequest, StoredBlob } from "../../src/platform/types";

export interface ItemFacts {
  title?: string;
  kind?: ItemKind;
  status?: ItemStatus;
  versionId?: string;
  /** Presentation bytes plus cover bytes. */
  payloadBytes?: number;
  /** Give it a thumbnail artifact of this many bytes (part of the payload). */
  coverBytes?: number;
}

function artifact(id: string, role: ArtifactRef["role"], sizeBytes: number, mime: string): ArtifactRef {
  return {
    id,
    role,
    filename: `${id}.${mime.split("/")[1]}`,
    mime,
    sizeBytes,
    checksumSha256: id.padEnd(64, "0").slice(0, 64),
    durationMs: null,
    width: null,
    height: null,
    pageCount: null,
  };
}

const PRESENTATION: Record<ItemKind, { role: ArtifactRef["role"]; mime: string }> = {
  video: { role: "proxy", mime: "video/mp4" },
  image: { role: "source", mime: "image/png" },
  deck: { role: "rendition", mime: "application/pdf" },
};

/** A manifest item whose presentation artifact is "{id}-p" and whose cover, when it has one, is "{id}-t". */
export function item(itemId: string, facts: ItemFacts = {}): ManifestItem {
  const kind = facts.kind ?? "video";
  const payload = facts.payloadBytes ?? 1000;
  const cover = facts.coverBytes ?? 0;
  const versionId = facts.versionId ?? `${itemId}-v1`;
  const artifacts = [artifact(`${itemId}-p`, PRESENTATION[kind].role, payload - cover, PRESENTATION[kind].mime)];
  if (facts.coverBytes !== undefined) artifacts.push(artifact(`${itemId}-t`, "thumbnail", cover, "image/jpeg"));
  return {
    itemId,
    title: facts.title ?? `Item ${itemId}`,
    kind,
    summary: null,
    clientName: null,
    status: facts.status ?? "published",
    currentVersionId: versionId,
    versionNo: 1,
    changelog: "",
    publishedAt: "2025-05-01T09:00:00.000Z",
    updatedAt: "2025-05-01T09:00:00.000Z",
    tags: {
      facets: { sectors: [], serviceLines: [], regions: [], deliveryTypes: [], projectScales: [], clientTypes: [], years: [] },
      signals: {
        crowdPleaser: null,
        dealCloser: null,
        wowFactor: null,
        technicalDepth: null,
        audienceFit: [],
        answersObjection: [],
        budgetBand: [],
        showWhen: null,
        avoidWhen: null,
      },
    },
    artifacts,
    presentationArtifactId: `${itemId}-p`,
    payloadBytes: payload,
    runtimeMs: 60_000,
  };
}

export function manifest(
  items: ManifestItem[],
  more: { revision?: number; workspaceId?: string; contentHash?: string; removed?: ManifestRemoval[] } = {},
): CatalogManifest {
  const revision = more.revision ?? 1;
  return {
    revision,
    generatedAt: "2025-05-01T09:00:00.000Z",
    workspaceId: more.workspaceId ?? "w1",
    contentHash: more.contentHash ?? `hash-${revision}`,
    items,
    removed: more.removed ?? [],
  };
}

export function removal(itemId: string, title = `Item ${itemId}`): ManifestRemoval {
  return { itemId, title, purgedAt: "2025-05-02T09:00:00.000Z" };
}

export function blobOf(itemId: string, versionId = `${itemId}-v1`, sizeBytes = 1000): StoredBlob {
  return {
    itemId,
    versionId,
    artifactId: `${itemId}-p`,
    handle: `/data/blobs/${itemId}-${versionId}-${itemId}-p.bin`,
    sizeBytes,
    // The digest the catalogue lists for the item's presentation file.
    checksumSha256: `${itemId}-p`.padEnd(64, "0").slice(0, 64),
    mime: "video/mp4",
    filename: `${itemId}.mp4`,
    verifiedAt: "1714555800",
  };
}

/** A library record holding each given item ready at the given version. */
export function localWith(entries: Record<string, { versionId: string; state?: string }>): LocalLibraryState {
  const versions: LocalLibraryState["versions"] = {};
  for (const [itemId, e] of Object.entries(entries)) {
    versions[itemId] = {
      versionId: e.versionId,
      state: (e.state ?? "ready") as LocalLibraryState["versions"][string]["state"],
      path: blobOf(itemId, e.versionId).handle,
      verifiedAt: "1714555800",
    };
  }
  return { catalogContentHash: null, catalogRevision: 0, versions, pinned: [], lastSyncAt: null };
}

export interface PendingDownload {
  req: DownloadRequest;
  signal: AbortSignal | undefined;
  progress(p: DownloadProgress): void;
  succeed(thumbnailHandle?: string | null): void;
  fail(text: string): void;
}

/**
 * A downloader that the test drives: each call waits until the test settles
 * it, and the number running at once is tracked. Aborting a download rejects
 * it with the shell's sentence, as the desktop adapter does.
 */
export function manualDownloads() {
  const pending: PendingDownload[] = [];
  const started: DownloadRequest[] = [];
  let running = 0;
  let mostAtOnce = 0;
  const downloadAndStore = (
    req: DownloadRequest,
    onProgress: (p: DownloadProgress) => void,
    signal?: AbortSignal,
  ) =>
    new Promise<{ blob: StoredBlob; thumbnailHandle: string | null }>((resolve, reject) => {
      started.push(req);
      running += 1;
      mostAtOnce = Math.max(mostAtOnce, running);
      let open = true;
      const settle = (fn: () => void) => {
        if (!open) return;
        open = false;
        running -= 1;
        pending.splice(pending.indexOf(entry), 1);
        fn();
      };
      const entry: PendingDownload = {
        req,
        signal,
        progress: onProgress,
        succeed: (thumbnailHandle = null) =>
          settle(() =>
            resolve({ blob: { ...blobOf(req.itemId, req.versionId), artifactId: req.artifactId }, thumbnailHandle }),
          ),
        fail: (text) => settle(() => reject(text)),
      };
      pending.push(entry);
      signal?.addEventListener("abort", () => entry.fail("download cancelled"), { once: true });
    });
  return {
    downloadAndStore,
    pending,
    started,
    get running() {
      return running;
    },
    get mostAtOnce() {
      return mostAtOnce;
    },
    /** The pending download of an item. */
    of(itemId: string): PendingDownload {
      const found = pending.find((p) => p.req.itemId === itemId);
      if (!found) throw new Error(`no download of ${itemId} is running`);
      return found;
    },
  };
}

/** Lets every promise callback that is ready run. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
