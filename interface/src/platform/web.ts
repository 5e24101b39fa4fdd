// The browser adapter: the same seam over the browser's own facilities, for
// development and end-to-end tests in a plain browser. IndexedDB holds media
// and covers, local storage the state document and the (sealed) secure
// values, a broadcast channel and a pop-up carry the stage.
import { verifyChecksum } from "@kelvor/shared";
import { deliver } from "./handlers";
import { idbDelete, idbGet, idbKeys, idbPut, type IdbDatabase } from "./idb";
import { SecretBox } from "./secret-box";
import { emptyStageState } from "./stage-state";
import type {
  ByteBuffer,
  DownloadOutcome,
  DownloadProgress,
  DownloadRequest,
  LocalPurge,
  Platform,
  PlatformCapabilities,
  PublishedBuild,
  ShortcutAction,
  ShortcutBinding,
  StageCloseOutcome,
  StageState,
  StoredBlob,
  UpdateCheck,
  UpdateOutcome,
  WindowInfo,
} from "./types";

export const IDB_NAME = "kelvor-presenter";
export const IDB_STORE = "blobs";
export const THUMBNAIL_STORE = "thumbnails";
export const STATE_KEY = "kelvor.presenter.state";
export const SECRET_PREFIX = "kelvor.presenter.secret.";
/** The broadcast channel's name and the stage pop-up's window name. */
export const STAGE_CHANNEL = "kelvor-stage";
/**
 * The stage parameter of the pop-up Present opens: its page knows from the
 * address, before it first draws, that an item is on its way.
 */
export const STAGE_BY_PRESENT = "present";
/** How often the main window looks whether the rep closed the stage pop-up. */
export const POPUP_WATCH_MS = 500;

const DATABASE: IdbDatabase = { name: IDB_NAME, version: 1, stores: [IDB_STORE, THUMBNAIL_STORE] };

export const BASE_CAPABILITIES: PlatformCapabilities = Object.freeze({
  multiWindow: true,
  globalShortcuts: false,
  resumableDownloads: false,
  nativeFileStorage: false,
  nativePlayback: false,
  openExternal: true,
  selfUpdate: false,
});

/** Key names that accelerators and key events spell differently: accelerator name, event name. */
export const KEY_ALIASES: ReadonlyArray<readonly [string, string]> = [
  ["Right", "ArrowRight"],
  ["Left", "ArrowLeft"],
  ["Up", "ArrowUp"],
  ["Down", "ArrowDown"],
  ["Esc", "Escape"],
];

const SHORTCUT_LABELS: Readonly<Record<ShortcutAction, string>> = {
  nextItem: "Ctrl →",
  previousItem: "Ctrl ←",
  blankScreen: "Ctrl B",
};

export const CHECKSUM_MISMATCH =
  "Checksum mismatch. The download was corrupted in transit and has been discarded rather than shown to a client.";
export const POPUP_BLOCKED =
  "The browser blocked the stage window. Allow pop-ups for this app, then press Present again.";
export const NO_STREAM = "This browser cannot stream downloads";
export const UPDATE_CHECK_NEEDS_DESKTOP = "Checking for updates needs the desktop build";
export const UPDATE_INSTALL_NEEDS_DESKTOP = "Installing an update needs the desktop build";
export const EXTERNAL_WEB_ONLY = "Only web addresses (http or https) can be opened";

type StageMessage = { type: "state"; state: StageState } | { type: "request" };

/** The accelerator text that a key-down event spells, e.g. "CommandOrControl+Right". */
export function acceleratorOf(event: KeyboardEvent): string {
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push("CommandOrControl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  const alias = KEY_ALIASES.find(([, eventName]) => eventName === event.key);
  parts.push(event.key.length === 1 ? event.key.toUpperCase() : (alias?.[0] ?? event.key));
  return parts.join("+");
}

export class WebPlatform implements Platform {
  readonly kind = "web" as const;

  private readonly objectUrls = new Map<string, string>();
  private readonly stageHandlers = new Set<(state: StageState) => void>();
  private readonly requestHandlers = new Set<() => void>();
  private readonly closedHandlers = new Set<() => void>();
  /** Looks for the pop-up being closed by hand while it is open. */
  private popupWatch: ReturnType<typeof setInterval> | null = null;
  private shortcutHandler: ((action: ShortcutAction) => void) | null = null;
  private keyListenerInstalled = false;
  private popup: Window | null = null;
  private popupBlocked = false;
  private channel: BroadcastChannel | null = null;
  private readonly secrets = new SecretBox();

  get capabilities(): PlatformCapabilities {
    return Object.freeze({ ...BASE_CAPABILITIES, multiWindow: !this.popupBlocked });
  }

  async init(): Promise<void> {
    this.stageChannel();
  }

  /**
   * The channel to the other window, opened on first use. The stage page asks
   * for the state from its own mount effect, which runs before the provider's
   * boot calls `init`; a request made then must still reach the main window.
   * Null where the browser has no broadcast channels.
   */
  private stageChannel(): BroadcastChannel | null {
    if (this.channel || typeof BroadcastChannel === "undefined") return this.channel;
    const channel = new BroadcastChannel(STAGE_CHANNEL);
    channel.onmessage = (event: MessageEvent<unknown>) => {
      const message = event.data as Partial<StageMessage> | null;
      if (message?.type === "state" && typeof message.state === "object" && message.state !== null) {
        this.deliverState(message.state);
      } else if (message?.type === "request") {
        deliver(this.requestHandlers, (handler) => handler());
      }
    };
    this.channel = channel;
    return channel;
  }

  private deliverState(state: StageState): void {
    deliver(this.stageHandlers, (handler) => handler(state));
  }

  async secureGet(key: string): Promise<string | null> {
    const name = SECRET_PREFIX + key;
    const sealed = localStorage.getItem(name);
    return sealed === null ? null : this.secrets.open(name, sealed);
  }

  async secureSet(key: string, value: string): Promise<void> {
    const name = SECRET_PREFIX + key;
    localStorage.setItem(name, await this.secrets.seal(name, value));
  }

  async secureDelete(key: string): Promise<void> {
    localStorage.removeItem(SECRET_PREFIX + key);
  }

  async readLocalState(): Promise<string | null> {
    return localStorage.getItem(STATE_KEY);
  }

  async writeLocalState(json: string): Promise<void> {
    localStorage.setItem(STATE_KEY, json);
  }

  /** The storage event reaches every other tab of this origin, never the writer. */
  watchLocalState(handler: (json: string | null) => void): () => void {
    const onStorage = (event: StorageEvent) => {
      if (event.storageArea === localStorage && event.key === STATE_KEY) handler(event.newValue);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }

  async sha256Hex(data: ByteBuffer): Promise<string> {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    const digest = await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>);
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async downloadAndStore(
    req: DownloadRequest,
    onProgress: (progress: DownloadProgress) => void,
    signal?: AbortSignal,
  ): Promise<DownloadOutcome> {
    const total = req.totalBytes;
    onProgress({ phase: "connecting", bytesDone: 0, totalBytes: total });
    const response = await fetch(req.url, { signal });
    if (!response.ok) {
      void response.body?.cancel().catch(() => undefined);
      throw new Error(`Download failed: ${response.status} ${response.statusText}`);
    }
    if (!response.body) throw new Error(NO_STREAM);

    // The whole artifact is held in memory: it is hashed before anything is stored.
    const reader = response.body.getReader();
    const chunks: Uint8Array[] = [];
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.byteLength;
      onProgress({ phase: "downloading", bytesDone: received, totalBytes: total });
    }
    const bytes = new Uint8Array(received);
    let offset = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, offset);
      offset += chunk.byteLength;
    }

    onProgress({ phase: "verifying", bytesDone: received, totalBytes: received });
    if (!verifyChecksum(await this.sha256Hex(bytes), req.checksumSha256)) {
      throw new Error(CHECKSUM_MISMATCH);
    }

    onProgress({ phase: "storing", bytesDone: received, totalBytes: received });
    const handle = `${req.itemId}:${req.versionId}:${req.artifactId}`;
    await idbPut(DATABASE, IDB_STORE, handle, new Blob([bytes], { type: req.mime }));

    let thumbnailHandle: string | null = null;
    if (req.thumbnailUrl) {
      // A cover is a nicety: no failure here fails the download.
      try {
        const cover = await fetch(req.thumbnailUrl, { signal });
        if (cover.ok) {
          const coverBytes = await cover.blob();
          thumbnailHandle = `${handle}:thumb`;
          await idbPut(DATABASE, THUMBNAIL_STORE, thumbnailHandle, coverBytes);
        } else {
          void cover.body?.cancel().catch(() => undefined);
        }
      } catch {
        // ignored, as above
      }
    }

    return {
      blob: {
        itemId: req.itemId,
        versionId: req.versionId,
        artifactId: req.artifactId,
        handle,
        sizeBytes: received,
        checksumSha256: req.checksumSha256,
        mime: req.mime,
        filename: req.filename,
        verifiedAt: new Date().toISOString(),
      },
      thumbnailHandle,
    };
  }

  async resolveUrl(blob: StoredBlob): Promise<string> {
    const known = this.objectUrls.get(blob.handle);
    if (known) return known;
    const bytes = await idbGet<Blob>(DATABASE, IDB_STORE, blob.handle);
    if (!bytes) throw new Error(`No local copy of ${blob.filename}. Download it again.`);
    // Two calls may have raced through the read; keep one address per handle.
    const raced = this.objectUrls.get(blob.handle);
    if (raced) return raced;
    const url = URL.createObjectURL(bytes);
    this.objectUrls.set(blob.handle, url);
    return url;
  }

  private forgetUrl(handle: string): void {
    const url = this.objectUrls.get(handle);
    if (url === undefined) return;
    URL.revokeObjectURL(url);
    this.objectUrls.delete(handle);
  }

  async deleteBlob(blob: StoredBlob): Promise<void> {
    this.forgetUrl(blob.handle);
    await idbDelete(DATABASE, IDB_STORE, blob.handle).catch(() => undefined);
    await idbDelete(DATABASE, THUMBNAIL_STORE, `${blob.handle}:thumb`).catch(() => undefined);
  }

  async listBlobs(): Promise<StoredBlob[]> {
    const keys = await idbKeys(DATABASE, IDB_STORE);
    const now = new Date().toISOString();
    return keys.map((key) => {
      const [itemId = "", versionId = "", artifactId = ""] = key.split(":");
      return {
        itemId,
        versionId,
        artifactId,
        handle: key,
        sizeBytes: 0,
        checksumSha256: "",
        mime: "",
        filename: key,
        verifiedAt: now,
      };
    });
  }

  async purgeItemFiles(itemId: string): Promise<LocalPurge> {
    const prefix = `${itemId}:`;
    const purge: LocalPurge = { files: 0, bytes: 0, filesLeft: 0 };
    for (const store of [IDB_STORE, THUMBNAIL_STORE]) {
      const keys = await idbKeys(DATABASE, store).catch(() => [] as string[]);
      for (const key of keys) {
        if (!key.startsWith(prefix)) continue;
        const value = await idbGet<Blob>(DATABASE, store, key).catch(() => null);
        this.forgetUrl(key);
        try {
          await idbDelete(DATABASE, store, key);
        } catch {
          purge.filesLeft += 1;
          continue;
        }
        purge.files += 1;
        purge.bytes += value?.size ?? 0;
      }
    }
    return purge;
  }

  async checkForUpdate(_baseUrl: string): Promise<UpdateCheck> {
    throw new Error(UPDATE_CHECK_NEEDS_DESKTOP);
  }

  async installUpdate(_build: PublishedBuild): Promise<UpdateOutcome> {
    throw new Error(UPDATE_INSTALL_NEEDS_DESKTOP);
  }

  async registerShortcuts(
    bindings: readonly ShortcutBinding[],
    handler: (action: ShortcutAction) => void,
  ): Promise<void> {
    this.shortcutHandler = handler;
    if (this.keyListenerInstalled) return;
    const actions = new Map(bindings.map((b) => [b.accelerator, b.action] as const));
    window.addEventListener("keydown", (event) => {
      const action = actions.get(acceleratorOf(event));
      const current = this.shortcutHandler;
      if (action === undefined || current === null) return;
      event.preventDefault();
      current(action);
    });
    this.keyListenerInstalled = true;
  }

  async unregisterShortcuts(): Promise<void> {
    this.shortcutHandler = null;
  }

  shortcutLabel(action: ShortcutAction): string {
    return SHORTCUT_LABELS[action];
  }

  isStageWindow(): boolean {
    return new URLSearchParams(window.location.search).has("stage");
  }

  stageShownByPresent(): boolean {
    return new URLSearchParams(window.location.search).get("stage") === STAGE_BY_PRESENT;
  }

  async openStageWindow(): Promise<void> {
    if (this.popup && !this.popup.closed) {
      this.popup.focus();
      return;
    }
    const width = Math.round(Math.max(800, window.screen?.availWidth || 1280));
    const height = Math.round(Math.max(600, window.screen?.availHeight || 720));
    const url = `${window.location.origin}${window.location.pathname}?stage=${STAGE_BY_PRESENT}`;
    const features =
      `popup=yes,width=${width},height=${height},left=0,top=0,` +
      "menubar=no,toolbar=no,location=no,status=no";
    const popup = window.open(url, STAGE_CHANNEL, features);
    if (!popup) {
      this.popupBlocked = true;
      throw new Error(POPUP_BLOCKED);
    }
    this.popup = popup;
    this.watchPopup(popup);
  }

  /**
   * A pop-up tells its opener nothing when the rep closes it, so the opener
   * looks. Only the pop-up it holds counts, and `closeStageWindow` stops the
   * watch first: its own close is not one by hand.
   */
  private watchPopup(popup: Window): void {
    this.stopPopupWatch();
    this.popupWatch = setInterval(() => {
      if (this.popup !== popup) return this.stopPopupWatch();
      if (!popup.closed) return;
      this.stopPopupWatch();
      this.popup = null;
      deliver(this.closedHandlers, (handler) => handler());
    }, POPUP_WATCH_MS);
  }

  private stopPopupWatch(): void {
    if (this.popupWatch === null) return;
    clearInterval(this.popupWatch);
    this.popupWatch = null;
  }

  async closeStageWindow(): Promise<StageCloseOutcome> {
    this.stopPopupWatch();
    const popup = this.popup;
    const existed = popup !== null && !popup.closed;
    popup?.close();
    this.popup = null;
    return { existed, labels: [] };
  }

  async setStageFullscreen(fullscreen: boolean): Promise<void> {
    // Without a user gesture the browser refuses; that is not worth a failure.
    try {
      if (fullscreen && !document.fullscreenElement) {
        await document.documentElement.requestFullscreen();
      } else if (!fullscreen && document.fullscreenElement) {
        await document.exitFullscreen();
      }
    } catch {
      // refused
    }
  }

  async windowReport(): Promise<WindowInfo[]> {
    const popup = this.popup;
    if (!popup || popup.closed) return [];
    let url = "";
    try {
      url = popup.location.href;
    } catch {
      // another origin by now: the page may not read it
    }
    return [{ label: "stage", url, visible: true, title: "", mounted: null }];
  }

  async stageMounted(): Promise<void> {}

  async broadcastStage(state: StageState): Promise<void> {
    this.stageChannel()?.postMessage({ type: "state", state } satisfies StageMessage);
    // A channel does not deliver to its own sender.
    this.deliverState(state);
  }

  onStageState(handler: (state: StageState) => void): () => void {
    this.stageHandlers.add(handler);
    return () => {
      this.stageHandlers.delete(handler);
    };
  }

  async requestStageState(): Promise<void> {
    const channel = this.stageChannel();
    if (channel) {
      channel.postMessage({ type: "request" } satisfies StageMessage);
    } else {
      this.deliverState(emptyStageState());
    }
  }

  async openExternal(url: string): Promise<void> {
    let address: URL;
    try {
      address = new URL(url);
    } catch {
      throw new Error(EXTERNAL_WEB_ONLY);
    }
    // Anything else (javascript:, data:, file:) would run or read in the app's name.
    if (address.protocol !== "http:" && address.protocol !== "https:") {
      throw new Error(EXTERNAL_WEB_ONLY);
    }
    window.open(address.href, "_blank", "noopener,noreferrer");
  }

  onStageRequest(handler: () => void): () => void {
    this.requestHandlers.add(handler);
    return () => {
      this.requestHandlers.delete(handler);
    };
  }

  onStageClosed(handler: () => void): () => void {
    this.closedHandlers.add(handler);
    return () => {
      this.closedHandlers.delete(handler);
    };
  }
}

export function createWebPlatform(): WebPlatform {
  return new WebPlatform();
}
