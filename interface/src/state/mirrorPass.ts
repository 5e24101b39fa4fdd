// The mirror pass: one pass at a time, started by hand or by itself when the
// catalogue, the account or the device has not been mirrored yet; and the
// provider's watch over the catalogue (covers, automatic pass, focus re-read).
import type { CatalogManifest, LocalLibraryState, RemovalTask } from "@kelvor/shared";
import type { SyncOptions } from "../lib/downloads";
import { messageOf } from "../lib/failure";
import type { AppState } from "./appState";
import { catalogueAllowed } from "./catalogue";
import type { ApplyResult } from "./catalogueApply";
import type { CoverKeeper } from "./coverKeeper";
import { mirrorKey } from "./reducer";
import type { SessionCore } from "./sessionCore";

/** What the pass needs of the catalogue. */
export interface MirrorPeers {
  readonly covers: CoverKeeper;
  applyManifest(manifest: CatalogManifest, local: LocalLibraryState): Promise<ApplyResult>;
  announceRemovals(removals: readonly RemovalTask[], bytes: number): void;
  refreshCatalogue(): Promise<void>;
  /** Writes at once the document write held back while downloads finished; never raises. */
  flushDocument(): Promise<void>;
}

/** The fields whose change may call for an automatic mirror pass. */
interface MirrorWatch {
  manifest: AppState["manifest"];
  status: AppState["status"];
  mirroredKey: AppState["mirroredKey"];
  running: boolean;
  user: AppState["user"];
  device: AppState["device"];
}

export class MirrorPass {
  /** The mirror pass under way, which a second call joins. */
  private pass: Promise<string | null> | null = null;

  constructor(
    private readonly core: SessionCore,
    private readonly peers: MirrorPeers,
  ) {}

  /** The pass under way, settling when it ends; null when none runs. */
  current(): Promise<string | null> | null {
    return this.pass;
  }

  /** Sign-out: the pass of this person ends here, awaits and all; the next person's may start at once. */
  endAll(): void {
    this.core.coordinator.cancelAll();
    this.pass = null;
  }

  /**
   * One mirror pass; ends when the pass has ended and never raises. Answers
   * the failure's sentence when the catalogue could not be read or applied.
   * A call while a pass runs joins that pass: two passes would download the
   * same artifact into the same partial file.
   */
  syncNow = (options: SyncOptions = {}): Promise<string | null> => {
    if (this.core.isStage || !catalogueAllowed(this.core.stateRef.current)) return Promise.resolve(null);
    // A pass that has already ended (its promise not yet settled) is not joined.
    if (this.pass && this.core.stateRef.current.sync.running) return this.pass;
    // The pass ends with its downloads in the document, whatever its apply did.
    const pass = this.run(options).finally(async () => {
      await this.peers.flushDocument();
      if (this.pass === pass) this.pass = null;
    });
    this.pass = pass;
    return pass;
  };

  private async run(options: SyncOptions): Promise<string | null> {
    const { core } = this;
    // Sign-out moves the coordinator's generation on: a pass that finds it
    // changed after an await belongs to a session that has ended, and stops
    // without a word.
    const epoch = core.coordinator.epoch;
    const live = () => core.coordinator.epoch === epoch;
    core.dispatch({ type: "sync-status", running: true });
    try {
      const manifest = await core.api.getManifest();
      if (!live()) return null;
      await core.coordinator.sync(manifest, core.stateRef.current.local, options);
      if (!live()) return null;
      // On the record as it is now, with every download of the pass in it.
      const applied = await this.peers.applyManifest(manifest, core.stateRef.current.local);
      if (!live()) return null;
      this.peers.announceRemovals(applied.removals, applied.bytes);
      this.endPass();
      void core.telemetry.flush();
      return null;
    } catch (e) {
      if (!live()) return null;
      const message = messageOf(e, "Sync failed");
      this.endPass();
      core.dispatch({ type: "error", error: message });
      return message;
    }
  }

  /** A pass has ended, successful or not. */
  private endPass(): void {
    const { passes } = this.core.stateRef.current.sync;
    this.core.dispatch({ type: "sync-status", running: false, passes: passes + 1 });
  }

  /**
   * Starts a pass when the catalogue, the account or the device has not been
   * mirrored yet, unless the main window is presenting or a pass runs (its
   * end brings this check back). The key is recorded before the pass, so a
   * failed pass is not repeated by itself.
   */
  private maybeMirror(): void {
    const state = this.core.stateRef.current;
    if (!state.manifest || state.status !== "ready") return;
    const key = mirrorKey({
      userId: state.user?.id,
      deviceId: state.device?.id,
      contentHash: state.manifest.contentHash,
    });
    if (key === state.mirroredKey) return;
    if (state.presenting.active || state.sync.running) return;
    this.core.dispatch({ type: "mirrored", key });
    void this.syncNow();
  }

  /**
   * The provider's background work on the catalogue: the automatic mirror
   * pass and the covers, looked at after every change of the state, and the
   * catalogue re-read when the window gains focus. Answers the stop.
   *
   * @param subscribe the store's subscription
   */
  watch(subscribe: (listener: () => void) => () => void): () => void {
    const { core } = this;
    if (core.isStage) return () => undefined;
    let seen: MirrorWatch | null = null;
    let scheduled = false;
    const look = () => {
      scheduled = false;
      if (!core.alive) return;
      const s = core.stateRef.current;
      this.peers.covers.update(s);
      const now: MirrorWatch = {
        manifest: s.manifest,
        status: s.status,
        mirroredKey: s.mirroredKey,
        running: s.sync.running,
        user: s.user,
        device: s.device,
      };
      const changed = !seen || (Object.keys(now) as Array<keyof MirrorWatch>).some((k) => now[k] !== seen![k]);
      seen = now;
      if (changed) this.maybeMirror();
    };
    // After the dispatch that caused it has reached every listener, not inside it.
    const schedule = () => {
      if (scheduled) return;
      scheduled = true;
      void Promise.resolve().then(look);
    };
    const unsubscribe = subscribe(schedule);
    schedule();
    const onFocus = () => {
      const s = core.stateRef.current;
      if (catalogueAllowed(s) && !s.presenting.active) void this.peers.refreshCatalogue();
    };
    const target = typeof window === "undefined" ? null : window;
    target?.addEventListener("focus", onFocus);
    return () => {
      unsubscribe();
      target?.removeEventListener("focus", onFocus);
    };
  }
}
