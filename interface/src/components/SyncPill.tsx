// The mirror chip of the library's application bar: the only place where the
// inside of a pass shows once the library is open. Its panel opens on hover
// or focus; pressing the chip starts a pass.
import { useState, type FocusEvent } from "react";
import { formatBytes, type LibraryHealth } from "@kelvor/shared";
import { DOWNLOAD_PHASE_LABELS } from "../lib/downloads";
import {
  percentOf,
  selectHealth,
  selectMirrorProgress,
  shortTitle,
  wholePercent,
  type MirrorInFlight,
  type MirrorProgress,
} from "../state/mirrorProgress";
import { usePresenter } from "../state/PresenterProvider";
import { RefusableButton } from "./focus";
import { Icon } from "./Icon";
import { ProgressBar } from "./ProgressBar";
import { StatusRegion } from "./StatusRegion";

/** Rows the panel names before "and n more". */
export const NAMED_ROWS = 5;
const NAMED_FAILURES = 3;
export const MIRROR_PANEL_ID = "mirror-panel";

/** The row furthest behind: lowest percent, a row without one counting as 0; the earlier row on a tie. */
function leastAdvanced(rows: readonly MirrorInFlight[]): MirrorInFlight | null {
  let least: MirrorInFlight | null = null;
  let lowest = Infinity;
  for (const row of rows) {
    const p = percentOf(row.bytesDone, row.bytesTotal) ?? 0;
    if (p < lowest) {
      lowest = p;
      least = row;
    }
  }
  return least;
}

const withPercent = (p: number | null) => (p === null ? "" : ` \u2014 ${p}%`);

/** The chip's label. */
export function pillLabel(progress: MirrorProgress, health: LibraryHealth, running: boolean): string {
  const rows = progress.inFlight;
  const failed = progress.failures.length;
  const toFetch = health.absent + health.outdatedCount;
  if (running) {
    if (rows.length === 0) return "Checking the catalogue…";
    if (rows.length === 1) {
      const row = rows[0]!;
      return `Getting ${shortTitle(row.title)}${withPercent(percentOf(row.bytesDone, row.bytesTotal))}`;
    }
    const least = leastAdvanced(rows)!;
    return `Getting ${rows.length}${withPercent(percentOf(least.bytesDone, least.bytesTotal))}`;
  }
  if (failed > 0) return `${failed} could not be fetched`;
  if (toFetch > 0) return `${toFetch} still to fetch`;
  return "Everything in the catalogue is here";
}

/**
 * What the status region says of the passes: nothing before the first, that
 * one runs, then how it ended. Never the percentages, which would be read
 * out at every step.
 */
export function passAnnouncement(progress: MirrorProgress, health: LibraryHealth, running: boolean, passes: number): string {
  if (running) return "Mirroring the portfolio";
  if (passes === 0) return "";
  const failed = progress.failures.length;
  if (failed > 0) return failed === 1 ? "1 asset could not be fetched" : `${failed} assets could not be fetched`;
  return pillLabel(progress, health, false);
}

export function SyncPill() {
  const { state, syncNow } = usePresenter();
  const [open, setOpen] = useState(false);
  const health = selectHealth(state);
  const progress = state.manifest && health ? selectMirrorProgress(state) : null;
  const running = state.sync.running;

  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setOpen(false);
  };

  let chip;
  if (!progress || !health) {
    chip = (
      <span className="chip static" title="Reading the catalogue">
        <Icon name="sync" size={16} />
        Loading
      </span>
    );
  } else {
    const toFetch = health.absent + health.outdatedCount;
    chip = (
      <>
        <RefusableButton
          className="chip"
          refusing={running}
          aria-describedby={open ? MIRROR_PANEL_ID : undefined}
          onClick={() => void syncNow()}
        >
          <Icon name="sync" size={16} />
          <span>{pillLabel(progress, health, running)}</span>
        </RefusableButton>
        {open ? <MirrorPanel progress={progress} running={running} toFetch={toFetch} /> : null}
      </>
    );
  }

  return (
    <div
      className="mirrorchip"
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => setOpen(false)}
      onFocus={() => setOpen(true)}
      onBlur={onBlur}
    >
      <StatusRegion text={progress && health ? passAnnouncement(progress, health, running, state.sync.passes) : ""} />
      {chip}
    </div>
  );
}

function MirrorPanel({ progress, running, toFetch }: { progress: MirrorProgress; running: boolean; toFetch: number }) {
  const percent = wholePercent(progress.fraction);
  const rows = progress.inFlight;
  const failures = progress.failures;
  const failed = failures.length;
  const heading = running ? "Mirroring the portfolio" : failed > 0 ? "Some assets did not arrive" : "The portfolio on this laptop";
  return (
    <div className="mirrorpanel" id={MIRROR_PANEL_ID}>
      <div className="mirrorpanel__head">
        <span className="mirrorpanel__label">{heading}</span>
        {progress.bytesTotal > 0 ? (
          <span className="faint mono">
            {formatBytes(progress.bytesFetched)} / {formatBytes(progress.bytesTotal)}
          </span>
        ) : null}
      </div>
      <ProgressBar className="mirrorpanel__bar" percent={percent} label={heading} />
      <div className="mirrorpanel__meta">
        {`${progress.present} of ${progress.total} published ${progress.total === 1 ? "asset" : "assets"} on this laptop`}
        {toFetch > 0 ? (
          <>
            {" "}
            <span className="faint">{`${toFetch} ${toFetch === 1 ? "item" : "items"} still to fetch`}</span>
          </>
        ) : null}
      </div>
      {rows.length > 0 ? (
        <ul className="mirrorpanel__list">
          {rows.slice(0, NAMED_ROWS).map((row) => {
            const p = percentOf(row.bytesDone, row.bytesTotal);
            const phase = DOWNLOAD_PHASE_LABELS[row.phase];
            return (
              <li key={row.key}>
                <div className="mirrorpanel__row">
                  <span className="mirrorpanel__title" title={row.title}>
                    {row.title}
                  </span>
                  <span className="faint mono">{p === null ? phase : `${p}%`}</span>
                </div>
                <ProgressBar className="mirrorpanel__item-bar" percent={p ?? 0} label={`${row.title}: ${phase}`} />
                <div className="mirrorpanel__phase">
                  {phase}
                  {row.bytesTotal > 0 ? ` · ${formatBytes(row.bytesDone)} of ${formatBytes(row.bytesTotal)}` : ""}
                </div>
              </li>
            );
          })}
          {rows.length > NAMED_ROWS ? <li className="faint">and {rows.length - NAMED_ROWS} more</li> : null}
        </ul>
      ) : running ? (
        <div className="mirrorpanel__note">Asking the studio what has changed…</div>
      ) : null}
      {failed > 0 ? (
        <div className="mirrorpanel__failures">
          <div className="label">
            {failed === 1 ? "1 asset could not be fetched" : `${failed} assets could not be fetched`}
          </div>
          <ul className="mirrorpanel__list">
            {failures.slice(0, NAMED_FAILURES).map((f) => (
              <li key={f.key}>
                <span className="mirrorpanel__title" title={f.title}>
                  {f.title}
                </span>{" "}
                <span className="faint">{f.error}</span>
              </li>
            ))}
            {failed > NAMED_FAILURES ? <li className="faint">and {failed - NAMED_FAILURES} more</li> : null}
          </ul>
          <div className="mirrorpanel__note">
            Syncing retries these. If they keep failing the file is missing from storage, which the studio can see.
          </div>
        </div>
      ) : null}
      {!running && rows.length === 0 && failed === 0 ? (
        <div className="mirrorpanel__note">Nothing is arriving. Click to check for a newer catalogue.</div>
      ) : null}
    </div>
  );
}
