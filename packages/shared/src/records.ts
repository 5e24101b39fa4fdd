// Catalogue records as the application and the catalogue server both see them.
// Wire records are JSON with camelCase keys; times are ISO-8601 strings; sizes
// are bytes and durations milliseconds unless a name says otherwise.

import type {
  AudienceFit,
  BudgetBand,
  ClientType,
  DeliveryType,
  Objection,
  ProjectScale,
  ProjectStage,
} from "./vocabularies";

export const ITEM_KINDS = ["video", "image", "deck"] as const;
export type ItemKind = (typeof ITEM_KINDS)[number];

export const ITEM_STATUSES = ["draft", "published", "superseded", "archived"] as const;
export type ItemStatus = (typeof ITEM_STATUSES)[number];

/** The only names shown for item states; an archived item was removed by an administrator. */
export const ITEM_STATUS_LABELS: Readonly<Record<ItemStatus, string>> = {
  draft: "Draft",
  published: "Live",
  superseded: "Superseded",
  archived: "Removed",
};

export const ARTIFACT_ROLES = ["source", "proxy", "rendition", "thumbnail", "poster"] as const;
export type ArtifactRole = (typeof ARTIFACT_ROLES)[number];

export const DOWNLOAD_STATE_VALUES = ["absent", "queued", "downloading", "ready", "failed", "stale"] as const;
export type DownloadStateValue = (typeof DOWNLOAD_STATE_VALUES)[number];

export const USER_ROLES = ["super_admin", "admin", "operator", "rep"] as const;
export type UserRole = (typeof USER_ROLES)[number];

export const RUN_OF_SHOW_ARCS = ["hook", "proof", "depth", "close", "support"] as const;
export type RunOfShowArc = (typeof RUN_OF_SHOW_ARCS)[number];

export type ArtifactRef = {
  id: string;
  role: ArtifactRole;
  filename: string;
  mime: string;
  sizeBytes: number;
  checksumSha256: string;
  durationMs: number | null;
  width: number | null;
  height: number | null;
  pageCount: number | null;
};

export type VersionRef = {
  id: string;
  versionNo: number;
  changelog: string;
  isCurrent: boolean;
  publishedAt: string | null;
  artifacts: ArtifactRef[];
};

export type ItemSignals = {
  crowdPleaser: number | null;
  dealCloser: number | null;
  wowFactor: number | null;
  technicalDepth: number | null;
  audienceFit: AudienceFit[];
  answersObjection: Objection[];
  budgetBand: BudgetBand[];
  showWhen: string | null;
  avoidWhen: string | null;
};

export type ItemFacets = {
  sectors: string[];
  serviceLines: string[];
  regions: string[];
  deliveryTypes: DeliveryType[];
  projectScales: ProjectScale[];
  clientTypes: ClientType[];
  years: number[];
};

/** The lists of an item's facets, in the order a tags record holds them. */
export const ITEM_FACET_FIELDS = [
  "sectors",
  "serviceLines",
  "regions",
  "deliveryTypes",
  "projectScales",
  "clientTypes",
  "years",
] as const satisfies readonly (keyof ItemFacets)[];
export type ItemFacetField = (typeof ITEM_FACET_FIELDS)[number];

export type ItemTags = {
  facets: ItemFacets;
  signals: ItemSignals;
};

export type LibraryItem = {
  id: string;
  title: string;
  kind: ItemKind;
  summary: string | null;
  /** Used only for the server's editorial rules; never shown on the stage. */
  clientName: string | null;
  status: ItemStatus;
  tags: ItemTags;
  currentVersion: VersionRef | null;
  updatedAt: string;
};

export type BuyerContext = {
  sector: string | null;
  serviceLine: string | null;
  region: string | null;
  audience: AudienceFit | null;
  projectStage: ProjectStage | null;
  budgetBand: BudgetBand | null;
  objections: Objection[];
  meetingMinutes: number;
};

export function emptyBuyerContext(meetingMinutes = 30): BuyerContext {
  return {
    sector: null,
    serviceLine: null,
    region: null,
    audience: null,
    projectStage: null,
    budgetBand: null,
    objections: [],
    meetingMinutes,
  };
}

export type ManifestItem = {
  itemId: string;
  title: string;
  kind: ItemKind;
  summary: string | null;
  /** Never shown on the stage. */
  clientName: string | null;
  status: ItemStatus;
  currentVersionId: string;
  versionNo: number;
  changelog: string;
  publishedAt: string | null;
  updatedAt: string;
  tags: ItemTags;
  artifacts: ArtifactRef[];
  /** Chosen by the server; the application never picks another. */
  presentationArtifactId: string;
  payloadBytes: number;
  runtimeMs: number;
};

export type ManifestRemoval = {
  itemId: string;
  title: string;
  purgedAt: string;
};

export type CatalogManifest = {
  revision: number;
  generatedAt: string;
  workspaceId: string;
  contentHash: string;
  items: ManifestItem[];
  /** Required on the wire; readers treat a missing list as empty. */
  removed: ManifestRemoval[];
};

export type LocalVersionState = {
  versionId: string;
  /**
   * The file the copy is of and its digest; absent in records written before they were kept
   * (the version alone then tells).
   */
  artifactId?: string;
  checksumSha256?: string;
  state: DownloadStateValue;
  path?: string;
  bytesDone?: number;
  verifiedAt?: string;
};

export type LocalLibraryState = {
  catalogContentHash: string | null;
  catalogRevision: number;
  /** The workspace of the catalogue last applied; absent in records written before it was kept. */
  catalogWorkspaceId?: string | null;
  versions: Record<string, LocalVersionState>;
  pinned: string[];
  lastSyncAt: string | null;
};

export function emptyLocalState(): LocalLibraryState {
  return { catalogContentHash: null, catalogRevision: 0, versions: {}, pinned: [], lastSyncAt: null };
}

export type PresentationEvent = {
  id?: string;
  deviceId?: string;
  itemId: string;
  versionId: string | null;
  runOfShowId: string | null;
  startedAt: string;
  endedAt: string;
  dwellMs: number;
  repRating: 1 | -1 | null;
};

export type RunOfShowSuggestionSlot = {
  itemId: string;
  arc: RunOfShowArc;
  reason: string;
};

export type RunOfShowSuggestion = {
  slots: RunOfShowSuggestionSlot[];
  notes: string[];
  totalSeconds: number;
  targetSeconds: number;
};

/** Null means "not measured"; zero and negative values are no measurement either. */
export type Measurements = {
  durationMs: number | null;
  width: number | null;
  height: number | null;
  pageCount: number | null;
};

export const NO_MEASUREMENTS: Readonly<Measurements> = Object.freeze({
  durationMs: null,
  width: null,
  height: null,
  pageCount: null,
});

// ---- File kinds ----

/** The last path element's extension from its last dot, lower case, dot included. */
export function extensionOf(filename: string): string {
  const base = filename.slice(Math.max(filename.lastIndexOf("/"), filename.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  if (dot <= 0) return "";
  return base.slice(dot).toLowerCase();
}

export function kindForMime(mime: string | null | undefined): ItemKind | null {
  if (!mime) return null;
  const type = mime.toLowerCase().split(";")[0].trim();
  if (type.startsWith("video/")) return "video";
  if (type.startsWith("image/")) return "image";
  if (
    type === "application/pdf" ||
    type.endsWith("presentationml.presentation") ||
    type === "application/vnd.apple.keynote"
  ) {
    return "deck";
  }
  return null;
}

const KIND_BY_EXTENSION: Readonly<Record<string, ItemKind>> = {
  ".mp4": "video",
  ".m4v": "video",
  ".mov": "video",
  ".webm": "video",
  ".mkv": "video",
  ".png": "image",
  ".jpg": "image",
  ".jpeg": "image",
  ".webp": "image",
  ".avif": "image",
  ".pdf": "deck",
  ".pptx": "deck",
  ".key": "deck",
};

/**
 * The kind of an uploaded file: its name first (types are often empty for
 * unregistered files), then its media type. Null means "keep the kind it had".
 */
export function kindForFile(file: { filename: string; mime?: string | null }): ItemKind | null {
  const ext = extensionOf(file.filename);
  if (Object.hasOwn(KIND_BY_EXTENSION, ext)) return KIND_BY_EXTENSION[ext];
  return kindForMime(file.mime);
}

/** How many bytes from a file's start `mediaTypeOfBytes` needs. */
export const SIGNATURE_BYTES = 32;

const ascii = (bytes: Uint8Array, at: number, text: string) =>
  bytes.length >= at + text.length && [...text].every((c, i) => bytes[at + i] === c.charCodeAt(0));

/**
 * The media type a file's first bytes announce, for a file whose name and type say nothing:
 * PDF, the ISO media family (MP4, QuickTime, AVIF), Matroska and WebM, PNG, JPEG, GIF and WebP.
 * Null for anything else (a ZIP could be any office file, so it is not guessed).
 */
export function mediaTypeOfBytes(head: Uint8Array): string | null {
  if (ascii(head, 0, "%PDF-")) return "application/pdf";
  if (head.length >= 8 && [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((b, i) => head[i] === b)) {
    return "image/png";
  }
  if (head.length >= 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return "image/jpeg";
  if (ascii(head, 0, "GIF87a") || ascii(head, 0, "GIF89a")) return "image/gif";
  if (ascii(head, 0, "RIFF") && ascii(head, 8, "WEBP")) return "image/webp";
  if (ascii(head, 4, "ftyp")) {
    if (ascii(head, 8, "avif") || ascii(head, 8, "avis")) return "image/avif";
    if (ascii(head, 8, "qt  ")) return "video/quicktime";
    return "video/mp4";
  }
  if (head.length >= 4 && head[0] === 0x1a && head[1] === 0x45 && head[2] === 0xdf && head[3] === 0xa3) {
    // The document type sits in the header's first few bytes.
    for (let at = 4; at + 4 <= head.length; at++) if (ascii(head, at, "webm")) return "video/webm";
    return "video/x-matroska";
  }
  return null;
}

// ---- Covers and what the server puts in a manifest ----

export function pickThumbnailArtifact<A extends { role: ArtifactRole }>(artifacts: readonly A[]): A | null {
  return artifacts.find((a) => a.role === "thumbnail") ?? artifacts.find((a) => a.role === "poster") ?? null;
}

// A video only from the proxy the server made: its master may be cut short or in a codec the
// web view draws black.
const PRESENTATION_ROLES: Readonly<Record<ItemKind, readonly ArtifactRole[]>> = {
  video: ["proxy"],
  deck: ["rendition", "source"],
  image: ["source", "rendition"],
};

/** What the presentation rule reads of an artifact. */
export type PresentableArtifact = {
  role: ArtifactRole;
  filename: string;
  mime: string;
  /** A master no rep is given as it is: bytes the app does not show, or the converters could not read them (the server's own records only). */
  unreadable?: boolean;
  /** False for a file the server has not read through yet (the server's own records only); absent counts as read. */
  opened?: boolean;
};

/** A PDF by its name or its media type: the one kind of file the app draws a deck from. */
export function isPdfFile(file: { filename: string; mime: string }): boolean {
  return extensionOf(file.filename) === ".pdf" || file.mime.toLowerCase().split(";")[0].trim() === "application/pdf";
}

/**
 * Whether an artifact is a file a rep can be given to present an item of this kind: one of
 * the kind's presentation roles (a video only its proxy), a deck's master only when it is a PDF
 * (a presentation waits for its PDF rendition), never a file the server has not opened, and
 * never a master marked unreadable.
 */
export function canPresent(kind: ItemKind, artifact: PresentableArtifact): boolean {
  if (artifact.unreadable === true || artifact.opened === false) return false;
  if (kind === "deck" && artifact.role === "source") return isPdfFile(artifact);
  return PRESENTATION_ROLES[kind].includes(artifact.role);
}

/** The artifacts that can present an item of this kind, in the order they are preferred. */
export function presentableArtifacts<A extends PresentableArtifact>(kind: ItemKind, artifacts: readonly A[]): A[] {
  return PRESENTATION_ROLES[kind].flatMap((role) => artifacts.filter((a) => a.role === role && canPresent(kind, a)));
}

/**
 * The artifact a presenter plays, as the server chooses it for a manifest: the first of
 * `presentableArtifacts`; null when nothing can present the item.
 */
export function pickPresentationArtifact<A extends PresentableArtifact>(kind: ItemKind, artifacts: readonly A[]): A | null {
  return presentableArtifacts(kind, artifacts)[0] ?? null;
}

const DEFAULT_VIDEO_RUNTIME_MS = 180_000;
const DEFAULT_DECK_PAGES = 12;
const DECK_PAGE_MS = 30_000;
const DECK_RUNTIME_CAP_MS = 600_000;
const IMAGE_RUNTIME_MS = 60_000;

const isPositive = (n: number | null | undefined): n is number => typeof n === "number" && n > 0;

/** Nominal running time the server gives an item, for budgeting a meeting. */
export function nominalRuntimeMs(
  kind: ItemKind,
  artifacts: readonly ArtifactRef[],
  presentation: ArtifactRef | null,
): number {
  switch (kind) {
    case "video": {
      // A zero duration is no measurement, so it falls through like null. Never the master's:
      // the studio measured that, and it may be longer than what plays.
      const own = presentation?.durationMs;
      return isPositive(own) ? own : DEFAULT_VIDEO_RUNTIME_MS;
    }
    case "deck": {
      const pages = presentation?.pageCount;
      return Math.min((isPositive(pages) ? pages : DEFAULT_DECK_PAGES) * DECK_PAGE_MS, DECK_RUNTIME_CAP_MS);
    }
    case "image":
      return IMAGE_RUNTIME_MS;
  }
}

/** Bytes a presenter fetches for an item: the presentation artifact plus its cover, if any. */
export function payloadBytesOf(artifacts: readonly ArtifactRef[], presentation: ArtifactRef): number {
  return presentation.sizeBytes + (pickThumbnailArtifact(artifacts)?.sizeBytes ?? 0);
}

// ---- Session records as the server sends them at sign-in ----

export type SessionUser = {
  id: string;
  name: string;
  email: string;
  role: UserRole;
  /** Still on a password an administrator chose: only the password change is allowed. */
  mustChangePassword: boolean;
};

export type SessionDevice = {
  id: string;
  name: string;
  platform: string;
};
