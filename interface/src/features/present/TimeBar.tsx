// The cockpit's time bar: the run of show's time used against its plan. A
// single item has no plan to be behind, so a queue of one shows nothing.
import { formatClock } from "@kelvor/shared";

export interface TimeBarProps {
  queueLength: number;
  elapsedSeconds: number;
  plannedSeconds: number;
}

export function TimeBar({ queueLength, elapsedSeconds, plannedSeconds }: TimeBarProps) {
  if (queueLength <= 1) return null;
  // Exactly on time is not over.
  const over = elapsedSeconds > plannedSeconds;
  const filled = plannedSeconds > 0 ? Math.min(1, Math.max(0, elapsedSeconds / plannedSeconds)) : 0;
  return (
    <div className="cockpit__time">
      <div className="row">
        <span className="timebar__figures">{`${formatClock(elapsedSeconds)} / ${formatClock(plannedSeconds)}`}</span>
        <span className="spacer" />
        {over ? (
          <span className="badge danger">{`+${formatClock(elapsedSeconds - plannedSeconds)} over`}</span>
        ) : (
          <span className="badge muted">{`${formatClock(plannedSeconds - elapsedSeconds)} left`}</span>
        )}
      </div>
      <div
        className={over ? "timebar over" : "timebar"}
        role="progressbar"
        aria-label="Time used of the plan"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(filled * 100)}
      >
        <div style={{ width: `${filled * 100}%` }} />
      </div>
    </div>
  );
}
