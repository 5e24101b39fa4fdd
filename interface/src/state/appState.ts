import {
  emptyAddedFacets,
  emptyLocalState,
  type AddedFacets,
  type CatalogManifest,
  type LocalLibraryState,
  type ManifestItem,
  type RunOfShowSuggestion,
  type SessionDevice,
  type SessionUser,
} from "@kelvor/shared";
import type { DownloadPhase, StoredBlob } from "../platform/types";

export type AppStatus = "booting" | "signed-out" | "ready";

export type DownloadEntryPhase = DownloadPhase | "queued" | "failed";

/** One download as the screens show it. */
export interface DownloadEntry {
  /** The item id and the version id joined by ":". */
  key: string;
  itemId: string;
  title: string;
  phase: DownloadEntryPhase;
  bytesDone: number;
  totalBytes: number;
  /** Present once the download failed. */
  error?: string;
}

/** The presenting session. */
export interface PresentingState {
  active: boolean;
  /** Position in `queue` of the item on screen. */
  index: number;
  /** The run of show on screen: neither the rep's own plan nor the suggestion. */
  queue: string[];
  blank: boolean;
  startedAtMs: number | null;
  elapsedMs: number;
  /** The page within the current deck, from 1. */
  deckPage: number;
  /**
   * The queue's items as the catalogue last listed them, kept until the
   * session ends: an item the studio destroys meanwhile keeps its copy here
   * until then, so the cockpit goes on naming, timing and reaching it.
   */
  items: Record<string, ManifestItem>;
}

export interface SyncStatus {
  running: boolean;
  /** Passes that have ended, successful or not. */
  passes: number;
}

export interface AppState {
  status: AppStatus;
  error: string | null;
  notice: string | null;
  user: SessionUser | null;
  device: SessionDevice | null;
  /** The catalogue in memory; never persisted. */
  manifest: CatalogManifest | null;
  local: LocalLibraryState;
  /** Item id to the local copy of that item. */
  blobs: Record<string, StoredBlob>;
  /** Cover key to image address. */
  thumbnails: Record<string, string>;
  sync: SyncStatus;
  /** The mirror key of the catalogue whose mirroring was last started. */
  mirroredKey: string | null;
  /** Download key to its entry. */
  downloads: Record<string, DownloadEntry>;
  selectedItemId: string | null;
  suggestion: RunOfShowSuggestion | null;
  /** The rep's own run of show, in order. */
  planned: string[];
  presenting: PresentingState;
  stageUrl: string | null;
  addedFacets: AddedFacets;
}

export function initialPresenting(): PresentingState {
  return {
    active: false,
    index: 0,
    queue: [],
    blank: false,
    startedAtMs: null,
    elapsedMs: 0,
    deckPage: 1,
    items: {},
  };
}

export function initialState(): AppState {
  return {
    status: "booting",
    error: null,
    notice: null,
    user: null,
    device: null,
    manifest: null,
    local: emptyLocalState(),
    blobs: {},
    thumbnails: {},
    sync: { running: false, passes: 0 },
    mirroredKey: null,
    downloads: {},
    selectedItemId: null,
    suggestion: null,
    planned: [],
    presenting: initialPresenting(),
    stageUrl: null,
    addedFacets: emptyAddedFacets(),
  };
}

/** Every change the state can undergo; nothing else is ever dispatched. */
export type Action =
  | { type: "booting" }
  | { type: "signed-out"; notice?: string | null; error?: string | null }
  | {
      type: "signed-in";
      user: SessionUser;
      device: SessionDevice;
      manifest: CatalogManifest;
      local: LocalLibraryState;
      blobs: Record<string, StoredBlob>;
    }
  | {
      type: "pending-password";
      user: SessionUser;
      device: SessionDevice;
      local: LocalLibraryState;
      blobs: Record<string, StoredBlob>;
    }
  | { type: "password-set" }
  | { type: "mirrored"; key: string }
  | { type: "manifest"; manifest: CatalogManifest }
  | { type: "local"; local: LocalLibraryState }
  | { type: "blobs"; blobs: Record<string, StoredBlob>; thumbnails?: Record<string, string> }
  | { type: "sync-status"; running: boolean; passes?: number }
  | { type: "download-queued"; entry: DownloadEntry }
  | {
      type: "download-progress";
      key: string;
      phase: DownloadEntryPhase;
      bytesDone: number;
      totalBytes: number;
    }
  | {
      type: "download-done";
      key: string;
      blob: StoredBlob;
      thumbnailHandle?: string | null;
      thumbnailUrl?: string | null;
    }
  | { type: "download-failed"; key: string; error: string }
  | { type: "thumbnail"; key: string; url: string }
  | { type: "select-item"; itemId: string | null }
  | { type: "suggestion"; suggestion: RunOfShowSuggestion | null }
  | { type: "plan-set"; itemIds: readonly string[] }
  | { type: "notice"; notice: string | null }
  | { type: "error"; error: string | null }
  | { type: "facets"; added: AddedFacets }
  | { type: "present-start"; queue: readonly string[]; index: number; stageUrl: string | null; nowMs: number }
  | { type: "present-goto"; index: number; stageUrl: string | null; nowMs: number }
  | { type: "present-blank"; blank: boolean }
  | { type: "present-deck-page"; page: number }
  | { type: "present-stop" }
  | { type: "stage-url"; stageUrl: string | null }
  | { type: "tick"; nowMs: number };
