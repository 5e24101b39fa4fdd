// The catalogue and its removals: the one door of a catalogue into the state,
// the sentence that tells the rep what was deleted, and the re-read after a
// change known to this window.
import type { CatalogManifest, LocalLibraryState, RemovalTask } from "@kelvor/shared";
import { messageOf } from "../lib/failure";
import type { AppState } from "./appState";
import { applyCatalogue, removalsAnnouncement, type ApplyResult } from "./catalogueApply";
import type { SessionCore } from "./sessionCore";

/** A catalogue re-read waits no longer than this for a running mirror pass. */
export const REFRESH_WAIT_LIMIT_MS = 30_000;

export class CatalogueSession {
  /** The catalogue re-read under way, and whether another was asked for meanwhile. */
  private rereading: Promise<void> | null = null;
  private rereadAgain = false;

  /**
   * @param runningPass the mirror pass under way (settling when it ends), or null
   */
  constructor(
    private readonly core: SessionCore,
    private readonly runningPass: () => Promise<unknown> | null,
  ) {}

  /** The one door of a catalogue into the state (revision guard, outdated copies, removals). */
  applyManifest = (manifest: CatalogManifest, local: LocalLibraryState): Promise<ApplyResult> =>
    applyCatalogue(
      {
        stateRef: this.core.stateRef,
        dispatch: this.core.dispatch,
        persist: (doc) => this.core.persist(doc),
        purgeItemFiles: (itemId) => this.core.platform.purgeItemFiles(itemId),
      },
      manifest,
      local,
    );

  /** Tells the rep what the catalogue's removals deleted from this laptop. */
  announceRemovals = (removals: readonly RemovalTask[], bytes: number): void => {
    const notice = removalsAnnouncement(removals, bytes);
    if (notice !== null) this.core.dispatch({ type: "notice", notice });
  };

  /**
   * Re-reads the catalogue after a change known to this window; never raises.
   * A call while a re-read runs asks for one more read after it (the change
   * may have come after that read) instead of a second read beside it: two
   * applies of one catalogue side by side would both carry out its removals
   * and announce them twice.
   */
  refreshCatalogue = (): Promise<void> => {
    if (this.core.isStage || !catalogueAllowed(this.core.stateRef.current)) return Promise.resolve();
    if (this.rereading) {
      this.rereadAgain = true;
      return this.rereading;
    }
    const run = (async () => {
      do {
        this.rereadAgain = false;
        await this.rereadOnce();
      } while (this.rereadAgain);
    })().finally(() => {
      this.rereading = null;
    });
    this.rereading = run;
    return run;
  };

  private async rereadOnce(): Promise<void> {
    const { core } = this;
    if (!catalogueAllowed(core.stateRef.current)) return;
    const who = core.stateRef.current.user?.id;
    // Somebody signed out (or in) meanwhile: this catalogue is not theirs to hold.
    const stillTheirs = () => {
      const now = core.stateRef.current;
      return now.status === "ready" && now.user?.id === who;
    };
    // The pass applies the catalogue it read at its end; this read comes
    // after it, so the two applies do not overlap, unless the pass runs
    // past the limit.
    const pass = core.stateRef.current.sync.running ? this.runningPass() : null;
    if (pass) {
      await settledOrAfter(pass, REFRESH_WAIT_LIMIT_MS);
      if (!stillTheirs()) return;
    }
    try {
      const manifest = await core.api.getManifest();
      if (!stillTheirs()) return;
      const applied = await this.applyManifest(manifest, core.stateRef.current.local);
      if (!stillTheirs()) return;
      this.announceRemovals(applied.removals, applied.bytes);
    } catch (e) {
      if (!stillTheirs()) return;
      core.dispatch({
        type: "notice",
        notice: `The catalogue was changed but could not be re-read (${messageOf(e, "unknown failure")}). Press the mirror button to fetch it.`,
      });
    }
  }
}

/**
 * Whether the catalogue may be asked for: somebody is signed in, and not on a
 * password the server makes them change first (it refuses them everything else).
 */
export function catalogueAllowed(state: AppState): boolean {
  return state.status === "ready" && state.user?.mustChangePassword !== true;
}

/** Settles when `work` settles or `limitMs` has passed, whichever comes first; never raises. */
function settledOrAfter(work: Promise<unknown>, limitMs: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((done) => {
    timer = setTimeout(done, limitMs);
  });
  return Promise.race([work.then(() => undefined, () => undefined), limit]).finally(() => clearTimeout(timer));
}
