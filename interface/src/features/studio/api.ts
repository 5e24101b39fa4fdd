// The studio's calls to the catalogue server, one thin wrapper each over the app's one
// authenticated client (one sign-in, one refresh path, one error type), and the records the
// studio reads, as mirrors of what the server sends.
import type {
  ArtifactRole,
  ItemKind,
  ItemStatus,
  ItemTags,
  LibraryItem,
  Measurements,
  UserRole,
} from "@kelvor/shared";
import type { ApiClient } from "../../api/client";
import { ApiError } from "../../api/ApiError";
import { apiPath } from "../../api/path";

export interface StudioItem {
  id: string;
  title: string;
  kind: ItemKind;
  status: ItemStatus;
  clientName: string | null;
  summary: string | null;
  versionNo: number;
  /** False when the item has no artifacts at all, so it never reaches a rep. */
  hasMedia: boolean;
  coverUrl: string | null;
  /** Whether reps are handed the item: the manifest lists it. Older servers leave it out. */
  live?: boolean;
  versionId: string | null;
  presentationArtifactId: string | null;
  updatedAt: string;
}

/** What the catalogue list asks the server for: the whole catalogue is narrowed there. */
export interface ItemsQuery {
  /** "archived" reads the removed items; any other status narrows the rest. */
  status?: ItemStatus;
  /** Only the items the rep manifest lists: what reps are handed. */
  live?: boolean;
  /** Only items with no file a rep could play. */
  noFile?: boolean;
  /** Matched against the title and the summary, in any letter case. */
  search?: string;
  /** The `next` of the page before. */
  after?: string;
  take?: number;
}

/** One page of the catalogue list. */
export interface ItemsPage {
  /** Every item of the list: the removed ones, or all the others. */
  total: number;
  /** How many of them the query leaves, across every page; older servers leave it out. */
  matched?: number;
  items: StudioItem[];
  /** Where the next page starts; null (or left out) after the last. */
  next?: string | null;
}

export interface StudioBoardCounts {
  total: number;
  published: number;
  /** The items reps are handed (the manifest's), which a published item nothing plays of is not; older servers leave it out. */
  live?: number;
  draft: number;
  archived: number;
  superseded: number;
}

export interface MissingSignalsRow {
  id: string;
  title: string;
  kind: ItemKind;
}

export interface UnplayableRow {
  id: string;
  title: string;
  kind: ItemKind;
  reason: "no-upload" | "unfinished-upload" | "conversion-failed";
  filename: string | null;
}

export interface DerivationInFlight {
  itemId: string;
  title: string;
  kind: ItemKind;
  sourceFilename: string | null;
  missing: ArtifactRole[];
}

export interface PendingUpload {
  id: string;
  filename: string;
  bytes: number;
  startedAt: string;
  itemId: string;
  itemTitle: string;
  kind: ItemKind;
}

export interface FailedArtifact {
  /** The artifact's id. */
  id: string;
  filename: string;
  itemTitle: string;
  error: string | null;
  /** The item's id, where the server sends it. */
  itemId?: string | null;
  /**
   * What reps get of the item meanwhile: this master's file all the same (its cover failed), the
   * file they had before, nothing, or nothing because it is not live. Older servers leave it out.
   */
  reps?: "this-file" | "earlier-file" | "nothing" | "not-live";
}

export interface MostShown {
  itemId: string;
  title: string;
  shows: number;
  avgDwellMs: number;
}

export interface StudioBoard {
  revision: number;
  counts: StudioBoardCounts;
  missingSignals: MissingSignalsRow[];
  unplayable: UnplayableRow[];
  processing: { pending: number; uploaded: number; failed: number; derivationFailed: number };
  derivationsInFlight: DerivationInFlight[];
  pendingUploads: PendingUpload[];
  failedArtifacts: FailedArtifact[];
  mostShown: MostShown[];
  lastPublishAt: string | null;
}

export interface StudioUser {
  id: string;
  email: string;
  name: string;
  role: UserRole;
  active: boolean;
  createdAt: string;
  lastLoginAt: string | null;
  mustChangePassword: boolean;
}

export type StudioItemDetail = LibraryItem & {
  coverUrl: string | null;
  /** Files on the current version a rep could be given; older servers leave it out. */
  playableArtifacts?: number;
  /** Whether the server is still making something from the current version's master. */
  converting?: boolean;
  /** Why the server could not make what reps get from the current version's master, in a sentence; null when nothing failed. */
  conversionFailure?: string | null;
  /** The number of the version reps are given the item from; null while none can play. Older servers leave it out. */
  servedVersionNo?: number | null;
  /** The master of the current version whose file reps keep while the one that replaced it cannot play; null otherwise. */
  keptMaster?: string | null;
};

export interface TaggedItem {
  item: StudioItemDetail;
  /** The server's entity tag for this read; null from a server that sends none. */
  etag: string | null;
}

/** The status a conditional save is refused with when the item changed since it was read. */
export const CHANGED_SINCE = 412;

export interface PurgeResult {
  id: string;
  title: string;
  versions: number;
  files: number;
  filesLeft: number;
  viewings: number;
  devices: number;
}

export interface ItemPatch {
  title?: string;
  summary?: string | null;
  clientName?: string | null;
  status?: ItemStatus;
  tags?: ItemTags;
}

export interface UploadTicket {
  artifactId: string;
  storageKey: string;
  uploadUrl: string;
}

export interface PresignRequest {
  itemId: string;
  versionId: string;
  role: ArtifactRole;
  filename: string;
  mime: string;
  sizeBytes: number;
  checksumSha256: string;
}

export interface NewItem {
  title: string;
  kind: ItemKind;
  summary?: string | null;
  clientName?: string | null;
}

export interface NewPerson {
  email: string;
  name: string;
  role: UserRole;
  password: string;
}

/** Each call's sentence when the server gives none of its own. */
export const STUDIO_FALLBACKS = {
  board: "Could not load the studio board",
  items: "Could not load the catalogue",
  item: "Could not load that item",
  saveItem: "Could not save",
  archiveItem: "Could not archive",
  purgeItem: "Could not delete that item",
  createVersion: "Could not create the version",
  createItem: "Could not create the item",
  presignUpload: "Could not start the upload",
  commitArtifact: "Could not confirm the upload",
  users: "Could not load the team",
  invite: "Could not add that person",
  setUserActive: "Could not change access",
  removeUser: "Could not remove that account",
  resetPassword: "Could not reset that password",
} as const;

const F = STUDIO_FALLBACKS;

/** A success without the body the screens read is no answer at all. */
function answered<T>(value: T | null, fallback: string): T {
  if (value === null) throw new ApiError(0, fallback);
  return value;
}

async function get<T>(api: ApiClient, path: string, fallback: string): Promise<T> {
  return answered(await api.getJson<T>(path, fallback), fallback);
}

async function send<T>(
  api: ApiClient,
  method: "POST" | "PATCH" | "DELETE",
  path: string,
  body: unknown,
  fallback: string,
): Promise<T> {
  return answered(await api.sendJson<T>(method, path, body, fallback), fallback);
}

export const studioApi = {
  board: (api: ApiClient) => get<StudioBoard>(api, "/api/publish-board", F.board),

  items: (api: ApiClient, options: ItemsQuery = {}) => {
    const query = new URLSearchParams({ take: String(options.take ?? 200) });
    if (options.status) query.set("status", options.status);
    if (options.live) query.set("live", "true");
    if (options.noFile) query.set("noFile", "true");
    if (options.search) query.set("q", options.search);
    if (options.after) query.set("after", options.after);
    return get<ItemsPage>(api, `/api/items?${query.toString()}`, F.items);
  },

  item: (api: ApiClient, id: string) => get<StudioItemDetail>(api, apiPath`/api/items/${id}`, F.item),

  /** The item with its entity tag, for a save made on this read only. */
  readItem: async (api: ApiClient, id: string): Promise<TaggedItem> => {
    const { body, etag } = await api.getJsonTagged<StudioItemDetail>(apiPath`/api/items/${id}`, F.item);
    return { item: answered(body, F.item), etag };
  },

  /**
   * With `ifMatch`, the save goes ahead only while the item is as it was read: the server
   * answers 412 (`CHANGED_SINCE`) when someone else changed it since.
   */
  saveItem: async (api: ApiClient, id: string, patch: ItemPatch, ifMatch: string | null = null) =>
    answered(
      await api.sendJson<{ id: string; status: ItemStatus }>("PATCH", apiPath`/api/items/${id}`, patch, F.saveItem, {
        ifMatch,
      }),
      F.saveItem,
    ),

  archiveItem: (api: ApiClient, id: string) =>
    send<{ archived: boolean }>(api, "DELETE", apiPath`/api/items/${id}`, undefined, F.archiveItem),

  purgeItem: (api: ApiClient, id: string) =>
    send<PurgeResult>(api, "DELETE", apiPath`/api/items/${id}/purge`, undefined, F.purgeItem),

  createVersion: (api: ApiClient, itemId: string, body: { changelog: string; makeCurrent?: boolean }) =>
    send<{ id: string; versionNo: number }>(
      api,
      "POST",
      apiPath`/api/items/${itemId}/versions`,
      body,
      F.createVersion,
    ),

  createItem: (api: ApiClient, body: NewItem) =>
    send<{ id: string; title: string }>(api, "POST", "/api/items", body, F.createItem),

  presignUpload: (api: ApiClient, body: PresignRequest) =>
    send<UploadTicket>(api, "POST", "/api/artifacts/upload", body, F.presignUpload),

  commitArtifact: (api: ApiClient, artifactId: string, measurements: Measurements) =>
    send<{ id: string; status: string }>(
      api,
      "POST",
      apiPath`/api/artifacts/${artifactId}/commit`,
      {
        durationMs: measurements.durationMs,
        width: measurements.width,
        height: measurements.height,
        pageCount: measurements.pageCount,
      },
      F.commitArtifact,
    ),

  users: (api: ApiClient) => get<{ users: StudioUser[] }>(api, "/api/reps", F.users),

  invite: (api: ApiClient, body: NewPerson) => send<{ id: string }>(api, "POST", "/api/reps", body, F.invite),

  /** The answer is not read. */
  setUserActive: async (api: ApiClient, id: string, active: boolean): Promise<void> => {
    await api.sendJson("PATCH", apiPath`/api/reps/${id}`, { active }, F.setUserActive);
  },

  removeUser: (api: ApiClient, id: string) =>
    send<{ id: string; name: string; email: string; devicesRemoved: number }>(
      api,
      "DELETE",
      apiPath`/api/reps/${id}`,
      undefined,
      F.removeUser,
    ),

  resetPassword: (api: ApiClient, id: string, password: string) =>
    send<{ id: string; devicesSignedOut: number }>(
      api,
      "POST",
      apiPath`/api/reps/${id}/password`,
      { password },
      F.resetPassword,
    ),
};
