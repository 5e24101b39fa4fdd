// The cockpit's status line of the mirror: the soft gate's verdict, what is
// arriving, what will not, and a button that starts a pass.
import { evaluateBinaryGate, type GateSeverity } from "@kelvor/shared";
import { selectHealth } from "../state/mirrorProgress";
import { usePresenter } from "../state/PresenterProvider";
import { RefusableButton } from "./focus";

const LOOK: Readonly<Record<GateSeverity, string>> = {
  ok: "statusbar ok",
  warn: "statusbar warn",
  critical: "statusbar critical",
  info: "statusbar",
};

export function SyncBadge() {
  const { state, syncNow } = usePresenter();
  const health = selectHealth(state);
  if (!state.manifest || !health) return <div className="statusbar">Fetching the portfolio catalogue…</div>;

  const running = state.sync.running;
  const verdict = evaluateBinaryGate(health);
  const sentence =
    state.local.catalogContentHash !== state.manifest.contentHash && !running
      ? "Catalogue changed \u2014 syncing will update it"
      : verdict.message;
  // A failed entry will not arrive, so it is never counted as downloading.
  let unfinished = 0;
  let failed = 0;
  for (const entry of Object.values(state.downloads)) {
    if (entry.phase === "failed") failed += 1;
    else unfinished += 1;
  }
  return (
    <div className={LOOK[verdict.severity]}>
      <span>{sentence}</span>
      {unfinished > 0 ? <span className="faint">{`· ${unfinished} downloading`}</span> : null}
      {failed > 0 ? (
        <span
          className="badge danger"
          title="These will not arrive. Syncing retries them, but the file is missing from storage — check the publish board."
        >
          {`${failed} failed`}
        </span>
      ) : null}
      <RefusableButton className="secondary" refusing={running} onClick={() => void syncNow()}>
        {running ? "Syncing…" : "Sync now"}
      </RefusableButton>
    </div>
  );
}
