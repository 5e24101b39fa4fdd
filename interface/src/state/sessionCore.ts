// What every part of the session shares: the platform, the client, the
// queues, the store and the one writer of the state document. The parts
// (sign-in, catalogue, mirror pass, telemetry schedule) each take this and
// nothing of one another but what they name.
import type { LocalLibraryState } from "@kelvor/shared";
import type { ApiClient } from "../api";
import type { DownloadCoordinator } from "../lib/downloads";
import type { TelemetryQueue, TelemetrySnapshot } from "../lib/telemetry";
import type { Platform, StoredBlob } from "../platform/types";
import type { Action, AppState } from "./appState";

/** A partial state document; what is not given comes from the current state. */
export interface PersistPatch {
  local?: LocalLibraryState;
  blobs?: Record<string, StoredBlob>;
  planned?: readonly string[];
  telemetry?: TelemetrySnapshot;
}

export interface SessionCore {
  readonly platform: Platform;
  readonly api: ApiClient;
  readonly telemetry: TelemetryQueue;
  readonly coordinator: DownloadCoordinator;
  /** The synchronous copy of the state; every dispatch moves it at once. */
  readonly stateRef: { readonly current: AppState };
  readonly dispatch: (action: Action) => void;
  /** Writes the whole state document (see `PresenterSession.persist`). */
  persist(patch?: PersistPatch): Promise<void>;
  /** Whether the provider is still mounted; work that finds it gone dispatches nothing more. */
  readonly alive: boolean;
  /** Whether this page is the stage window, where only the platform is set up. */
  readonly isStage: boolean;
}
