// The provider root's engine: it builds the platform's client, the queues,
// the store and the one writer of the state document, reads the document at
// boot, and joins the parts that do the rest (signIn.ts, catalogue.ts,
// mirrorPass.ts, telemetrySchedule.ts). Every effect of the interface runs
// here or in those parts; screens only read the state and call the context.
import { ApiClient, type TokenStore } from "../api";
import { explainUnreached } from "../api/unreached";
import { fetchCover, type DeckCoverRenderer } from "../lib/covers";
import { DownloadCoordinator } from "../lib/downloads";
import { messageOf } from "../lib/failure";
import { TelemetryQueue, type RepRating } from "../lib/telemetry";
import type { Platform, StoredBlob } from "../platform/types";
import type { Action, AppState } from "./appState";
import { CatalogueSession } from "./catalogue";
import type { ApplyResult } from "./catalogueApply";
import { CoverKeeper } from "./coverKeeper";
import { MirrorPass } from "./mirrorPass";
import { DocumentWriter, adoptStoredBlobs, persistedText, readPersistedState } from "./persist";
import type { PersistPatch, SessionCore } from "./sessionCore";
import { SignInSession, buildTokenStore } from "./signIn";
import { StateStore } from "./store";
import { rateShowing, scheduleTelemetry } from "./telemetrySchedule";

export { messageOf };
export type { ApplyResult, PersistPatch };
export { REFRESH_WAIT_LIMIT_MS } from "./catalogue";
export { TELEMETRY_FLUSH_MS } from "./telemetrySchedule";
export {
  SECURE_KEYS,
  buildTokenStore,
  deviceLabel,
  loginPlatform,
  passwordChangedNotice,
  type SignInRequest,
} from "./signIn";

export interface PresenterSessionOptions {
  platform: Platform;
  baseUrl: string;
  /** The browser's user agent; read at sign-in. */
  userAgent?: () => string;
  /** Draws a deck's first page for its cover; without one, decks show no drawn cover. */
  renderDeckCover?: DeckCoverRenderer | null;
  /** The clock of the document writes' spacing. */
  now?: () => number;
}

/** One state document as the writer takes it; its text is made when it is written. */
type DocumentBody = Parameters<typeof persistedText>[0];

/** The least time between two writes of the document while downloads finish. */
export const DOCUMENT_WRITE_GAP_MS = 1000;

/** The state, its synchronous copy and every effect of the main window. */
export class PresenterSession implements SessionCore {
  readonly platform: Platform;
  readonly baseUrl: string;
  readonly tokens: TokenStore;
  readonly api: ApiClient;
  readonly telemetry: TelemetryQueue;
  /** Runs the downloads of a mirror pass; sign-out cancels them. */
  readonly coordinator: DownloadCoordinator;
  readonly covers: CoverKeeper;

  private readonly store: StateStore;
  private readonly writer: DocumentWriter<DocumentBody>;
  /**
   * The run of show the stored document holds as far as this page knows: its
   * own last write, or another tab's that it took in. A stored list that
   * differs was written by another tab since.
   */
  private storedPlan: string | null = null;
  /** The document text this page last wrote: while it is still the stored one, no other tab wrote since. */
  private storedText: string | null = null;
  private started = false;
  private attached = 0;
  private documentRead = false;
  /** The write `persistSoon` is holding back, and when the last write started. */
  private soon: ReturnType<typeof setTimeout> | null = null;
  private lastWriteAt = Number.NEGATIVE_INFINITY;
  /** Wall-clock milliseconds. */
  readonly now: () => number;

  private readonly account: SignInSession;
  private readonly catalogue: CatalogueSession;
  private readonly mirrorPass: MirrorPass;

  constructor(options: PresenterSessionOptions) {
    this.platform = options.platform;
    this.baseUrl = options.baseUrl;
    this.tokens = buildTokenStore(this.platform);
    this.api = new ApiClient(
      this.baseUrl,
      this.tokens,
      explainUnreached(this.platform.untrustedCertificate?.bind(this.platform), this.baseUrl),
    );
    this.telemetry = new TelemetryQueue(this.api);
    // Once the provider has gone, nothing more is dispatched.
    this.now = options.now ?? (() => Date.now());
    this.store = new StateStore(() => this.attached > 0 || !this.started, this.now);
    this.writer = new DocumentWriter<DocumentBody>((doc) => this.writeDocument(doc));
    const userAgent = options.userAgent ?? (() => (typeof navigator === "undefined" ? "" : navigator.userAgent));
    this.coordinator = new DownloadCoordinator({
      platform: this.platform,
      api: this.api,
      currentLocal: () => this.stateRef.current.local,
      // The pass's reports move the state at once and reach the screens a few times a second.
      callbacks: {
        onQueued: (entry) => this.store.dispatchInBackground({ type: "download-queued", entry }),
        onProgress: (key, phase, bytesDone, totalBytes) =>
          this.store.dispatchInBackground({ type: "download-progress", key, phase, bytesDone, totalBytes }),
        onDone: (key, blob, thumbnailHandle, thumbnailUrl) =>
          this.store.dispatchInBackground({ type: "download-done", key, blob, thumbnailHandle, thumbnailUrl }),
        onFailed: (key, error) => this.dispatch({ type: "download-failed", key, error }),
        onStateChanged: (local) => {
          this.store.dispatchInBackground({ type: "local", local });
          this.persistSoon();
        },
      },
    });
    this.covers = new CoverKeeper({
      stateRef: this.stateRef,
      dispatch: this.dispatch,
      grant: (artifactId) => this.api.getDownloadGrant(artifactId),
      fetchBlob: fetchCover,
      createUrl: (bytes) => URL.createObjectURL(bytes),
      revokeUrl: (url) => URL.revokeObjectURL(url),
      resolveUrl: (blob) => this.platform.resolveUrl(blob),
      renderDeckCover: options.renderDeckCover ?? null,
    });
    this.catalogue = new CatalogueSession(this, () => this.mirrorPass.current());
    this.mirrorPass = new MirrorPass(this, {
      covers: this.covers,
      applyManifest: this.catalogue.applyManifest,
      announceRemovals: this.catalogue.announceRemovals,
      refreshCatalogue: this.catalogue.refreshCatalogue,
      flushDocument: () => this.flushSoon(),
    });
    this.account = new SignInSession(
      this,
      {
        applyManifest: this.catalogue.applyManifest,
        announceRemovals: this.catalogue.announceRemovals,
        refreshCatalogue: this.catalogue.refreshCatalogue,
        endPasses: () => {
          this.mirrorPass.endAll();
          // What the pass verified reaches the document before the next person's pass.
          void this.flushSoon();
        },
      },
      userAgent,
    );
  }

  /** Whether this page is the stage window, where only the platform is set up. */
  get isStage(): boolean {
    return this.platform.isStageWindow();
  }

  // ---- the store ----

  /** The synchronous copy of the state: every dispatch moves it at once. */
  get stateRef(): { readonly current: AppState } {
    return this.store.stateRef;
  }

  getState = (): AppState => this.store.getState();
  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);
  /** The one way the state changes. Dropped once the provider is gone. */
  dispatch = (action: Action): void => this.store.dispatch(action);

  // ---- life ----

  /**
   * Called when the provider mounts; answers the function its unmount calls.
   * Boot runs once per session: a remount (the renderer's strict mode mounts
   * twice) reattaches, and a session that stays detached dispatches nothing more.
   */
  attach(): () => void {
    this.attached += 1;
    if (!this.started) {
      this.started = true;
      void this.boot();
    }
    return () => {
      this.attached -= 1;
    };
  }

  get alive(): boolean {
    return this.attached > 0;
  }

  // ---- the state document ----

  /**
   * Writes the whole document: the patch's members where given, else the
   * current state's and the telemetry queue's. The one writer of the document;
   * settles when a write holding this document (or a newer one) completes.
   * It carries whatever `persistSoon` was holding back.
   */
  persist = (patch: PersistPatch = {}): Promise<void> => {
    if (this.isStage) return Promise.resolve();
    this.cancelSoon();
    this.lastWriteAt = this.now();
    const now = this.stateRef.current;
    return this.writer.submit({
      local: patch.local ?? now.local,
      blobs: patch.blobs ?? now.blobs,
      planned: (patch.planned ?? now.planned).slice(),
      telemetry: patch.telemetry ?? this.telemetry.snapshot(),
    });
  };

  /**
   * Writes one document. Where other tabs share it, a run of show another tab
   * stored since this page last looked is newer than this page's: unless
   * this write is itself a change of the list, the stored one is taken in
   * and written, never the older list over it.
   */
  private writeDocument(doc: DocumentBody): Promise<void> {
    if (!this.platform.watchLocalState) return this.platform.writeLocalState(persistedText(doc));
    return (async () => {
      // In a task of its own: a move of the run of show is drawn before the
      // browser stores the document (hundreds of kilobytes for a large
      // catalogue), not after it.
      await new Promise((next) => setTimeout(next, 0));
      const storedText = await this.platform.readLocalState();
      let written = doc;
      // Read only when another tab wrote since: the document is large.
      if (this.storedPlan !== null && storedText !== this.storedText) {
        const stored = JSON.stringify(readPersistedState(storedText).planned);
        if (stored !== this.storedPlan && JSON.stringify(doc.planned) === this.storedPlan) {
          written = { ...doc, planned: JSON.parse(stored) as string[] };
          this.takePlan(written.planned);
        }
      }
      const text = persistedText(written);
      await this.platform.writeLocalState(text);
      this.storedText = text;
      this.storedPlan = JSON.stringify(written.planned);
    })();
  }

  /** Another tab's run of show, taken in as it stands. */
  private takePlan(planned: readonly string[]): void {
    const now = this.stateRef.current.planned;
    if (planned.length !== now.length || planned.some((id, i) => id !== now[i])) {
      this.dispatch({ type: "plan-set", itemIds: planned });
    }
  }

  /**
   * Follows the run of show that other tabs write into the shared document;
   * answers the stop. Nothing where this page is the document's one writer.
   */
  watchOtherTabs(): () => void {
    if (this.isStage || !this.platform.watchLocalState) return () => undefined;
    return this.platform.watchLocalState((text) => {
      if (!this.documentRead || text === null) return;
      const { planned } = readPersistedState(text);
      this.storedPlan = JSON.stringify(planned);
      this.takePlan(planned);
    });
  }

  /**
   * Writes the document after a download's commit, at most once per
   * `DOCUMENT_WRITE_GAP_MS`: the document lists every item, so writing it
   * whole after each of thousands of downloads would cost the square of the
   * catalogue. Nothing verified is lost to the wait: the shell's blob store
   * records each file as it is stored, and boot takes back what the document
   * had not listed yet (`adoptStoredBlobs`). The pass's end, sign-out and the
   * window closing write at once. A failed write shows nothing: the next one
   * carries the state.
   */
  persistSoon = (): void => {
    if (this.isStage || this.soon !== null) return;
    const wait = Math.max(0, this.lastWriteAt + DOCUMENT_WRITE_GAP_MS - this.now());
    this.soon = setTimeout(() => {
      this.soon = null;
      void this.persist().catch(() => undefined);
    }, wait);
  };

  /** Writes at once what `persistSoon` is holding back, if anything; never raises. */
  flushSoon = (): Promise<void> => {
    if (this.soon === null) return Promise.resolve();
    return this.persist().catch(() => undefined);
  };

  private cancelSoon(): void {
    if (this.soon === null) return;
    clearTimeout(this.soon);
    this.soon = null;
  }

  /** Settles once no write of the document is pending or held back. */
  async writesSettled(): Promise<void> {
    await this.flushSoon();
    return this.writer.idle();
  }

  // ---- boot ----

  private async boot(): Promise<void> {
    if (this.isStage) {
      // The stage page needs the adapter's event listeners and nothing else:
      // no document, no secure store, no server.
      await this.platform.init().catch(() => undefined);
      return;
    }
    let restored;
    try {
      await this.platform.init();
      if (!this.alive) return;

      const doc = readPersistedState(await this.platform.readLocalState());
      if (!this.alive) return;
      if (doc.telemetry) this.telemetry.restore(doc.telemetry);
      // A change to the queue reaches disk at once: a rep presenting offline
      // must not lose what was recorded when the app ends.
      this.telemetry.subscribe(() => {
        if (this.documentRead) void this.persist().catch(() => undefined);
      });
      // What the blob store verified after the document's last write is the
      // laptop's all the same.
      const { local, blobs } = adoptStoredBlobs(doc.local, doc.blobs, await this.storedBlobs());
      if (!this.alive) return;
      this.dispatch({ type: "local", local });
      this.dispatch({ type: "blobs", blobs });
      this.dispatch({ type: "plan-set", itemIds: doc.planned });
      this.storedPlan = JSON.stringify(doc.planned);
      this.documentRead = true;
      restored = local;
    } catch (e) {
      await this.account.failBoot(e);
      return;
    }
    await this.account.resume(restored);
  }

  /** The blob store's rows; none when it cannot be listed (the document alone then counts). */
  private async storedBlobs(): Promise<StoredBlob[]> {
    try {
      return await this.platform.listBlobs();
    } catch {
      return [];
    }
  }

  /**
   * Writes what `persistSoon` holds back when the page goes away (the main
   * window closing); answers the stop. The write may not land before the
   * process ends: boot's look at the blob store covers that.
   */
  keepDocumentOnClose(): () => void {
    if (this.isStage || typeof window === "undefined") return () => undefined;
    const flush = () => void this.flushSoon();
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
    return () => {
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", flush);
    };
  }

  // ---- the parts ----

  get signIn() {
    return this.account.signIn;
  }
  get signOut() {
    return this.account.signOut;
  }
  get changePassword() {
    return this.account.changePassword;
  }
  get applyManifest() {
    return this.catalogue.applyManifest;
  }
  get announceRemovals() {
    return this.catalogue.announceRemovals;
  }
  get refreshCatalogue() {
    return this.catalogue.refreshCatalogue;
  }
  get syncNow() {
    return this.mirrorPass.syncNow;
  }

  /**
   * The provider's background work on the catalogue (covers, automatic
   * mirror pass, focus re-read); answers the stop.
   */
  watchCatalogue(): () => void {
    return this.mirrorPass.watch(this.subscribe);
  }

  /** Rates an item's newest showing, then delivers without waiting. */
  rate = (itemId: string, rating: RepRating): void => rateShowing(this, itemId, rating);

  /** Delivers the telemetry queue now, every minute and when back online; answers the stop. */
  scheduleTelemetry(): () => void {
    return scheduleTelemetry(this);
  }

  dismissNotice = (): void => this.dispatch({ type: "notice", notice: null });
  dismissError = (): void => this.dispatch({ type: "error", error: null });
}
