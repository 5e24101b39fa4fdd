// The desktop adapter: each member of the seam is one shell command, one
// application-wide event, a stored-media address or a system-wide hot key.
// It keeps nothing but its subscriptions; everything it stores goes to the shell.
import { deliver } from "./handlers";
import type {
  ByteBuffer,
  DownloadOutcome,
  DownloadProgress,
  DownloadRequest,
  LocalPurge,
  Platform,
  PlatformCapabilities,
  ProgressEvent,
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

export const CAPABILITIES: PlatformCapabilities = Object.freeze({
  multiWindow: true,
  globalShortcuts: true,
  resumableDownloads: true,
  nativeFileStorage: true,
  nativePlayback: true,
  openExternal: false,
  selfUpdate: true,
});

export const SHORTCUT_LABELS: Readonly<Record<ShortcutAction, string>> = Object.freeze({
  nextItem: "⌘/Ctrl →",
  previousItem: "⌘/Ctrl ←",
  blankScreen: "⌘/Ctrl B",
});

const OPEN_EXTERNAL_REFUSED =
  "opening a browser from the desktop build needs an opener facility of the shell, which this build does not include";

// The bridge modules load at first use, as chunks of their own, so the
// browser build never fetches them and a shell without one of them fails only
// the call that needs it.
type CoreModule = typeof import("./shell-bridge/core");
type EventModule = typeof import("./shell-bridge/event");
type ShortcutModule = typeof import("./shell-bridge/global-shortcut");

function lazy<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | null = null;
  return () => {
    // A failed load is not kept, so a later call may try again.
    loading ??= load().catch((e: unknown) => {
      loading = null;
      throw e;
    });
    return loading;
  };
}

/** The core module once loaded, so that a command after the first leaves without a wait. */
let coreModule: CoreModule | null = null;
const loadCore = lazy<CoreModule>(() =>
  import("./shell-bridge/core").then((module) => {
    coreModule = module;
    return module;
  }),
);
/** The event module once loaded, so that a broadcast after the first goes out without a wait. */
let eventModule: EventModule | null = null;
const loadEvent = lazy<EventModule>(() =>
  import("./shell-bridge/event").then((module) => {
    eventModule = module;
    return module;
  }),
);
const loadShortcut = lazy<ShortcutModule>(() => import("./shell-bridge/global-shortcut"));

/** Whether this page runs under the shell's stage flag. */
function hasShellStageFlag(): boolean {
  return typeof window !== "undefined" && (window as unknown as { __KELVOR_STAGE__?: unknown }).__KELVOR_STAGE__ === true;
}

/** Whether this page runs under the shell's stage flag or was opened as the stage page. */
function detectStageWindow(): boolean {
  if (typeof window === "undefined") return false;
  return hasShellStageFlag() || new URLSearchParams(window.location.search).has("stage");
}

type ProgressListener = (key: string, progress: DownloadProgress) => void;

export class NativePlatform implements Platform {
  readonly kind = "native" as const;
  readonly capabilities = CAPABILITIES;

  private readonly stageHandlers = new Set<(state: StageState) => void>();
  private readonly requestHandlers = new Set<() => void>();
  private readonly closedHandlers = new Set<() => void>();
  private readonly progressListeners = new Set<ProgressListener>();
  private readonly unlisteners: Array<() => void> = [];
  private registered: string[] = [];
  private readonly stageWindow = detectStageWindow();

  private invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    // Sent within the caller's turn once the module is there: a state write
    // then reaches the shell before the page renders the change it carries,
    // rather than waiting behind that render.
    if (coreModule) return coreModule.invoke<T>(command, args);
    return loadCore().then((core) => core.invoke<T>(command, args));
  }

  async init(): Promise<void> {
    const events = await loadEvent();
    this.unlisteners.push(
      await events.listen<StageState>("stage-state", (state) => {
        deliver(this.stageHandlers, (handler) => handler(state));
      }),
    );
    this.unlisteners.push(
      await events.listen<ProgressEvent>("download-progress", (event) => {
        const { key, phase, bytesDone, totalBytes } = event;
        deliver(this.progressListeners, (listener) => listener(key, { phase, bytesDone, totalBytes }));
      }),
    );
    this.unlisteners.push(
      await events.listen<unknown>("stage-request", () => {
        deliver(this.requestHandlers, (handler) => handler());
      }),
    );
    this.unlisteners.push(
      await events.listen<unknown>("stage-closed", () => {
        deliver(this.closedHandlers, (handler) => handler());
      }),
    );
    // The stage window may open after the main window last broadcast, so it asks.
    if (this.stageWindow) await events.emit("stage-request");
  }

  secureGet(key: string): Promise<string | null> {
    return this.invoke<string | null>("secret_get", { key });
  }

  async secureSet(key: string, value: string): Promise<void> {
    await this.invoke("secret_set", { key, value });
  }

  async secureDelete(key: string): Promise<void> {
    await this.invoke("secret_delete", { key });
  }

  readLocalState(): Promise<string | null> {
    return this.invoke<string | null>("state_read");
  }

  async writeLocalState(json: string): Promise<void> {
    await this.invoke("state_write", { json });
  }

  sha256Hex(data: ByteBuffer): Promise<string> {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    // The command reads the bytes from `payload.data`.
    return this.invoke<string>("sha256_hex", { payload: { data: Array.from(bytes) } });
  }

  async downloadAndStore(
    req: DownloadRequest,
    onProgress: (progress: DownloadProgress) => void,
    signal?: AbortSignal,
  ): Promise<DownloadOutcome> {
    const key = `${req.itemId}:${req.versionId}`;
    const listener: ProgressListener = (eventKey, progress) => {
      if (eventKey === key) onProgress(progress);
    };
    const onAbort = () => {
      // The download itself rejects with the shell's cancellation sentence.
      this.invoke("cancel_download", { key }).catch(() => undefined);
    };
    this.progressListeners.add(listener);
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
      const outcome = await this.invoke<DownloadOutcome>("download_artifact", {
        // The record as `DownloadRequest` spells it, with the key the shell needs.
        request: { ...req, key, thumbnailUrl: req.thumbnailUrl ?? null },
      });
      return { blob: outcome.blob, thumbnailHandle: outcome.thumbnailHandle };
    } finally {
      this.progressListeners.delete(listener);
      signal?.removeEventListener("abort", onAbort);
    }
  }

  async resolveUrl(blob: StoredBlob): Promise<string> {
    const core = await loadCore();
    const played = blob.mime.startsWith("video/") || blob.mime.startsWith("audio/");
    return played ? core.playableUrl(blob.handle) : core.fileUrl(blob.handle);
  }

  async deleteBlob(blob: StoredBlob): Promise<void> {
    await this.invoke("blob_delete", { handle: blob.handle });
  }

  listBlobs(): Promise<StoredBlob[]> {
    return this.invoke<StoredBlob[]>("blob_list");
  }

  purgeItemFiles(itemId: string): Promise<LocalPurge> {
    return this.invoke<LocalPurge>("blob_delete_item", { itemId });
  }

  checkForUpdate(baseUrl: string): Promise<UpdateCheck> {
    return this.invoke<UpdateCheck>("update_check", { baseUrl });
  }

  installUpdate(build: PublishedBuild): Promise<UpdateOutcome> {
    return this.invoke<UpdateOutcome>("update_install", { build });
  }

  async untrustedCertificate(url: string): Promise<boolean> {
    const answer = await this.invoke<{ untrustedCertificate: boolean } | null>("connection_check", { url });
    return answer?.untrustedCertificate === true;
  }

  async registerShortcuts(
    bindings: readonly ShortcutBinding[],
    handler: (action: ShortcutAction) => void,
  ): Promise<void> {
    await this.unregisterShortcuts();
    const shortcuts = await loadShortcut();
    // One at a time: a refused accelerator stops here, and the ones before it
    // stay registered and listed so that unregistering later removes them.
    for (const { action, accelerator } of bindings) {
      await shortcuts.register(accelerator, (state) => {
        if (state === "pressed") handler(action);
      });
      this.registered.push(accelerator);
    }
  }

  async unregisterShortcuts(): Promise<void> {
    // The service's removal is application-wide; an adapter that holds
    // nothing must not take away another window's keys.
    if (this.registered.length === 0) return;
    const shortcuts = await loadShortcut();
    await shortcuts.unregisterAll();
    this.registered = [];
  }

  shortcutLabel(action: ShortcutAction): string {
    return SHORTCUT_LABELS[action];
  }

  isStageWindow(): boolean {
    return this.stageWindow;
  }

  /**
   * The shell builds its stage window only for Present: shown by it, or built
   * ahead, hidden, for the next one, which only Present shows. A page opened
   * as the stage page by its address alone was opened by nobody's Present.
   */
  stageShownByPresent(): boolean {
    return this.stageWindow && hasShellStageFlag();
  }

  async openStageWindow(): Promise<void> {
    await this.invoke("open_stage_window");
  }

  async prepareStageWindow(): Promise<void> {
    await this.invoke("prepare_stage_window");
  }

  closeStageWindow(): Promise<StageCloseOutcome> {
    return this.invoke<StageCloseOutcome>("close_stage_window");
  }

  async setStageFullscreen(fullscreen: boolean): Promise<void> {
    await this.invoke<boolean>("stage_set_fullscreen", { fullscreen });
  }

  windowReport(): Promise<WindowInfo[]> {
    return this.invoke<WindowInfo[]>("window_report");
  }

  async stageMounted(): Promise<void> {
    await this.invoke("stage_mounted");
  }

  async broadcastStage(state: StageState): Promise<void> {
    // Sent within this call once the module is loaded: a page turn then
    // leaves before the render that the caller's next dispatch schedules.
    const events = eventModule ?? (await loadEvent());
    await events.emit("stage-state", state);
  }

  onStageState(handler: (state: StageState) => void): () => void {
    this.stageHandlers.add(handler);
    return () => {
      this.stageHandlers.delete(handler);
    };
  }

  async requestStageState(): Promise<void> {
    const events = await loadEvent();
    await events.emit("stage-request");
  }

  openExternal(_url: string): Promise<void> {
    return Promise.reject(OPEN_EXTERNAL_REFUSED);
  }

  onStageRequest(handler: () => void): () => void {
    this.requestHandlers.add(handler);
    return () => {
      this.requestHandlers.delete(handler);
    };
  }

  /** The shell's `stage-closed` event: the stage window closed by hand. */
  onStageClosed(handler: () => void): () => void {
    this.closedHandlers.add(handler);
    return () => {
      this.closedHandlers.delete(handler);
    };
  }
}

export function createNativePlatform(): NativePlatform {
  return new NativePlatform();
}
