// The app root: the one place that swaps one whole screen for another.
import { useRef, useState } from "react";
import { useFocusHandoff } from "./components/focus";
import { Snackbar } from "./components/Snackbar";
import { FirstPasswordScreen } from "./features/account/FirstPasswordScreen";
import { LoginScreen } from "./features/account/LoginScreen";
import { LibraryShell } from "./features/library/LibraryShell";
import { CatalogueWait } from "./features/mirror/CatalogueWait";
import { PresenterScreen } from "./features/present/PresenterScreen";
import { StageWindow } from "./features/present/StageWindow";
import { SyncGate } from "./features/mirror/SyncGate";
import { selectMirrorProgress } from "./state/mirrorProgress";
import { usePresenter } from "./state/PresenterProvider";

export function App() {
  const { state, platform, syncNow, dismissError, dismissNotice } = usePresenter();
  // Set once the library has opened: complete, or because the rep continued
  // without everything. The gate stands only at launch; a catalogue that grows
  // later (the studio's own upload, a focus re-read) is fetched behind the
  // library's mirror chip instead of taking the screen away mid-work. Somebody
  // else signing in on this laptop has not agreed to any of it, so it resets
  // per user.
  const [pastGate, setPastGate] = useState(false);
  const userId = state.user?.id ?? null;
  const [flagUser, setFlagUser] = useState(userId);
  if (flagUser !== userId) {
    setFlagUser(userId);
    setPastGate(false);
  }
  // Signing in takes its form away at once: the focus waits on the loading line.
  const loadingLine = useRef<HTMLElement>(null);
  useFocusHandoff(loadingLine, state.status);

  // Decided by the platform, not the state: this is the window shared into a meeting.
  if (platform.isStageWindow()) return <StageWindow />;
  if (state.status === "booting") {
    return (
      <main ref={loadingLine} className="center blank-hint" tabIndex={-1}>
        Loading the portfolio…
      </main>
    );
  }
  if (state.status === "signed-out") return <LoginScreen />;
  // Ahead of everything else: the server refuses this account all but the change.
  if (state.user?.mustChangePassword) return <FirstPasswordScreen />;
  // Without a catalogue the progress counts as done; the library would open empty.
  if (!state.manifest) {
    return (
      <CatalogueWait
        error={state.error}
        notice={state.notice}
        running={state.sync.running}
        onRetry={() => {
          // What they said is about the read being tried again.
          dismissError();
          dismissNotice();
          void syncNow();
        }}
      />
    );
  }
  const progress = selectMirrorProgress(state);
  if (progress.done && !pastGate) setPastGate(true);
  if (!progress.done && !pastGate) {
    return (
      <SyncGate
        progress={progress}
        error={state.error}
        running={state.sync.running}
        onRetry={() => void syncNow()}
        onContinue={() => setPastGate(true)}
      />
    );
  }
  if (state.presenting.active) {
    return (
      <div className="app">
        <PresenterScreen />
        <Snackbar />
      </div>
    );
  }
  return <LibraryShell />;
}
