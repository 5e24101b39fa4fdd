// The launch gate: stands between sign-in and the library until everything
// published is on this laptop, or the rep chooses to go on without it.
import { useRef } from "react";
import { formatBytes } from "@kelvor/shared";
import { DOWNLOAD_PHASE_LABELS } from "../../lib/downloads";
import { wholePercent, type MirrorProgress } from "../../state/mirrorProgress";
import { LOGO_SRC } from "../../components/Brand";
import { useFocusHandoff } from "../../components/focus";
import { ProgressBar } from "../../components/ProgressBar";
import { StatusRegion } from "../../components/StatusRegion";

const GATE_ROWS = 4;
const GATE_FAILURES = 3;

export interface SyncGateProps {
  progress: MirrorProgress;
  error: string | null;
  running: boolean;
  onRetry(): void;
  onContinue(): void;
}

export function SyncGate({ progress, error, running, onRetry, onContinue }: SyncGateProps) {
  // Before the first pass has ended nothing counts as missing yet.
  const stalled = progress.settled && !progress.done;
  const percent = wholePercent(progress.fraction);
  const rows = progress.inFlight;
  const failures = progress.failures;
  const missing = progress.missing + progress.outdated;
  const title = stalled ? "Some of the portfolio is missing" : "Getting this laptop ready";
  // A pass started from here takes the buttons away while it runs; the focus comes to the heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(heading, stalled);
  return (
    <main className="center" data-screen="gate">
      <div className="panel gate">
        <img className="login__logo" src={LOGO_SRC} alt="Kelvor Studios" />
        <div
          className="faint"
          style={{ fontSize: 11, letterSpacing: "0.1em", textTransform: "uppercase", margin: "10px 0 22px" }}
        >
          Portfolio
        </div>
        <h1 ref={heading} className="gate__title" tabIndex={-1}>
          {title}
        </h1>
        {/* The heading keeps the focus while its words change, and a changed heading is not read
            out: a pass that ends short (a Try again that failed again) is said here. */}
        <StatusRegion text={stalled ? title : ""} />
        <p className="gate__lead">
          {stalled
            ? "Everything below could be fetched except these. A slow connection is the usual reason."
            : "The portfolio is copied onto this device before the library opens, so nothing has to load in the room."}
        </p>
        <ProgressBar className="gate__bar" percent={percent} label={title} />
        <div className="gate__meta">
          <span>
            {progress.present} of {progress.total} {progress.total === 1 ? "asset" : "assets"} on this laptop
          </span>
          {progress.bytesTotal > 0 ? (
            <span className="faint mono">
              {formatBytes(progress.bytesFetched)} / {formatBytes(progress.bytesTotal)}
            </span>
          ) : null}
        </div>
        {rows.length > 0 ? (
          <ul className="gate__list">
            {rows.slice(0, GATE_ROWS).map((row) => (
              <li key={row.key}>
                <div className="gate__title-line">{row.title}</div>
                <div className="faint mono">
                  {DOWNLOAD_PHASE_LABELS[row.phase]}
                  {row.bytesTotal > 0 ? ` · ${formatBytes(row.bytesDone)} / ${formatBytes(row.bytesTotal)}` : ""}
                </div>
              </li>
            ))}
            {rows.length > GATE_ROWS ? <li className="faint">and {rows.length - GATE_ROWS} more</li> : null}
          </ul>
        ) : null}
        {!stalled && running && rows.length === 0 ? (
          <p className="hint">Checking the studio for anything new…</p>
        ) : null}
        {error ? (
          <div className="banner error" role="alert">
            {error}
          </div>
        ) : null}
        {stalled ? (
          <>
            {failures.length > 0 ? (
              <div className="gate__failures">
                <div className="label">
                  {failures.length === 1 ? "1 asset could not be fetched" : `${failures.length} assets could not be fetched`}
                </div>
                <ul className="gate__list">
                  {failures.slice(0, GATE_FAILURES).map((f) => (
                    <li key={f.key}>
                      <div className="gate__title-line">{f.title}</div>
                      <div className="faint">{f.error}</div>
                    </li>
                  ))}
                  {failures.length > GATE_FAILURES ? (
                    <li className="faint">and {failures.length - GATE_FAILURES} more</li>
                  ) : null}
                </ul>
              </div>
            ) : null}
            <div className="gate__actions">
              <button type="button" onClick={onRetry}>
                Try again
              </button>
              <button
                type="button"
                className="secondary"
                title="Open the library with the assets that are already on this device"
                onClick={onContinue}
              >
                Continue with {missing} missing
              </button>
            </div>
          </>
        ) : null}
      </div>
    </main>
  );
}
