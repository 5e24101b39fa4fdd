// Records that cross the platform seam: what the interface hands the shell (or
// the browser adapter) and what comes back. Field order follows the wire.

/** An action that a keyboard shortcut can invoke. */
export type ShortcutAction = "nextItem" | "previousItem" | "blankScreen";

/** One accelerator ("CommandOrControl+B") bound to one action. */
export interface ShortcutBinding {
  action: ShortcutAction;
  accelerator: string;
}

/** What the running build can do; read it each time, never keep a copy. */
export interface PlatformCapabilities {
  readonly multiWindow: boolean;
  readonly globalShortcuts: boolean;
  readonly resumableDownloads: boolean;
  readonly nativeFileStorage: boolean;
  readonly nativePlayback: boolean;
  readonly openExternal: boolean;
  readonly selfUpdate: boolean;
}

/**
 * One stored media file. On the desktop `handle` is the file's absolute path
 * and `verifiedAt` whole Unix seconds; in the browser `handle` is a key of the
 * browser's store and `verifiedAt` an ISO-8601 time.
 */
export interface StoredBlob {
  itemId: string;
  versionId: string;
  artifactId: string;
  handle: string;
  sizeBytes: number;
  checksumSha256: string;
  mime: string;
  filename: string;
  verifiedAt: string;
}

/** The order to fetch one artifact. The desktop adapter adds the download's key. */
export interface DownloadRequest {
  itemId: string;
  versionId: string;
  artifactId: string;
  url: string;
  thumbnailUrl?: string | null;
  totalBytes: number;
  checksumSha256: string;
  mime: string;
  filename: string;
}

/** The stored file and its cover's handle, or null when there is no cover. */
export interface DownloadOutcome {
  blob: StoredBlob;
  thumbnailHandle: string | null;
}

export type DownloadPhase = "connecting" | "downloading" | "verifying" | "storing";

/** Progress of one download as its caller sees it. */
export interface DownloadProgress {
  phase: DownloadPhase;
  bytesDone: number;
  totalBytes: number;
}

/** The shell's `download-progress` event: progress tagged with the download's key. */
export interface ProgressEvent extends DownloadProgress {
  key: string;
}

/** What deleting one item's files did. */
export interface LocalPurge {
  files: number;
  bytes: number;
  filesLeft: number;
}

/** A newer build on offer. */
export interface PublishedBuild {
  version: string;
  notes: string | null;
  url: string;
  sha256: string;
  bytes: number;
}

/** The update check's answer: exactly one of `build` and `unavailable` is null. */
export interface UpdateCheck {
  running: string;
  build: PublishedBuild | null;
  unavailable: string | null;
}

/** What an install left on disk: a macOS disk image or a Linux package. */
export interface UpdateOutcome {
  kind: "disk-image" | "package";
  filename: string;
  path: string;
}

export type StageKind = "video" | "image" | "deck";

/** What the stage shows. */
export interface StageState {
  blank: boolean;
  kind: StageKind | null;
  itemId: string | null;
  title: string | null;
  url: string | null;
  mime: string | null;
  pageCount: number | null;
  /** From 1. */
  deckPage: number;
  cueInMs: number | null;
  cueOutMs: number | null;
  stale: boolean;
}

/** One open window. `mounted` is null where the build cannot tell. */
export interface WindowInfo {
  label: string;
  url: string;
  visible: boolean;
  title: string;
  mounted: boolean | null;
}

/** Whether a stage window existed, and every window's label right after the close was asked. */
export interface StageCloseOutcome {
  existed: boolean;
  labels: string[];
}

/** Bytes handed to `sha256Hex`. */
export type ByteBuffer = Uint8Array | ArrayBuffer;

/**
 * The interface's one way to the shell or the browser. The desktop adapter
 * rejects with the shell's error sentence itself (a string); the browser
 * adapter rejects with an `Error`.
 */
export interface Platform {
  readonly kind: "native" | "web";
  readonly capabilities: PlatformCapabilities;
  /** Called once per page, first; subscriptions exist only after it resolves. */
  init(): Promise<void>;
  secureGet(key: string): Promise<string | null>;
  secureSet(key: string, value: string): Promise<void>;
  secureDelete(key: string): Promise<void>;
  readLocalState(): Promise<string | null>;
  writeLocalState(json: string): Promise<void>;
  /**
   * Where other pages share the state document (tabs of one browser): hears
   * each document another page writes; answers the stop. Absent where this
   * page is the document's only writer.
   */
  watchLocalState?(handler: (json: string | null) => void): () => void;
  sha256Hex(data: ByteBuffer): Promise<string>;
  downloadAndStore(
    req: DownloadRequest,
    onProgress: (progress: DownloadProgress) => void,
    signal?: AbortSignal,
  ): Promise<DownloadOutcome>;
  resolveUrl(blob: StoredBlob): Promise<string>;
  deleteBlob(blob: StoredBlob): Promise<void>;
  listBlobs(): Promise<StoredBlob[]>;
  purgeItemFiles(itemId: string): Promise<LocalPurge>;
  checkForUpdate(baseUrl: string): Promise<UpdateCheck>;
  installUpdate(build: PublishedBuild): Promise<UpdateOutcome>;
  /**
   * Whether a request to `url` fails because this machine does not trust the
   * server's certificate. Only the desktop build can tell; the browser shows
   * its own page for that.
   */
  untrustedCertificate?(url: string): Promise<boolean>;
  registerShortcuts(
    bindings: readonly ShortcutBinding[],
    handler: (action: ShortcutAction) => void,
  ): Promise<void>;
  unregisterShortcuts(): Promise<void>;
  shortcutLabel(action: ShortcutAction): string;
  isStageWindow(): boolean;
  /**
   * Whether this stage page's window was opened by Present (or built ahead
   * for it), so that an item is on its way. Known before the page first
   * draws; false outside a stage page.
   */
  stageShownByPresent(): boolean;
  openStageWindow(): Promise<void>;
  /**
   * Builds the stage window ahead, hidden, so that the next
   * `openStageWindow` only shows it. Only the desktop build has it.
   */
  prepareStageWindow?(): Promise<void>;
  closeStageWindow(): Promise<StageCloseOutcome>;
  setStageFullscreen(fullscreen: boolean): Promise<void>;
  windowReport(): Promise<WindowInfo[]>;
  stageMounted(): Promise<void>;
  broadcastStage(state: StageState): Promise<void>;
  onStageState(handler: (state: StageState) => void): () => void;
  requestStageState(): Promise<void>;
  openExternal(url: string): Promise<void>;
  onStageRequest(handler: () => void): () => void;
  /**
   * The stage window this window opened was closed by hand, not by
   * `closeStageWindow`. Answers the unsubscribe.
   */
  onStageClosed(handler: () => void): () => void;
}
