// The rep's private panel beside the stage: plan and time, the item on stage
// and why it is there, the page controls, the run of show, the controls that
// move, blank and end the session, a repair for missing downloads and the
// shortcut legend. Nothing here is ever on the shared screen in the
// two-window layout.
import { formatDurationMs, type RunOfShowSuggestionSlot } from "@kelvor/shared";
import { RefusableButton } from "../../components/focus";
import { SyncBadge } from "../../components/SyncBadge";
import { selectBudget, selectCurrentItem, selectSessionItem, selectStaleItemIds } from "../../state/libraryQueries";
import { SHORTCUTS } from "../../state/operations/presenting";
import { usePresenter } from "../../state/PresenterProvider";
import { TimeBar } from "./TimeBar";

export interface CockpitProps {
  /** The session's page, from 1. */
  deckPage: number;
  /** The deck's page count; 0 when none is known. */
  deckPageCount: number;
  /** Asks for a page. */
  onDeckPage(page: number): void;
  /** The inline image is zoomed. */
  zoomed: boolean;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function Cockpit({ deckPage, deckPageCount, onDeckPage, zoomed }: CockpitProps) {
  const { state, platform, setBlank, next, previous, goto, stopPresenting, syncNow } = usePresenter();
  const { queue, index, blank } = state.presenting;
  const item = selectCurrentItem(state);
  const budget = selectBudget(state);
  const stale = new Set(selectStaleItemIds(state));
  const slots = new Map<string, RunOfShowSuggestionSlot>();
  for (const slot of state.suggestion?.slots ?? []) if (!slots.has(slot.itemId)) slots.set(slot.itemId, slot);
  const upNext = index + 1 < queue.length ? selectSessionItem(state, queue[index + 1]!) : null;
  const ledgerBusy = Object.keys(state.downloads).length > 0;

  return (
    <aside className="cockpit" aria-label="Cockpit">
      <div className="cockpit__head">
        <SyncBadge />
        <TimeBar
          queueLength={queue.length}
          elapsedSeconds={budget.elapsedSeconds}
          plannedSeconds={budget.plannedSeconds}
        />
        {item ? (
          <div className="cockpit__onstage">
            <div className="row">
              <span className="cockpit__title">{item.title}</span>
              {stale.has(item.itemId) ? <span className="badge warn">outdated</span> : null}
            </div>
            {item.tags.signals.showWhen ? (
              <div className="cockpit__when">{`Show when: ${item.tags.signals.showWhen}`}</div>
            ) : null}
            {item.tags.signals.avoidWhen ? (
              <div className="cockpit__when cockpit__when--avoid">{`Avoid when: ${item.tags.signals.avoidWhen}`}</div>
            ) : null}
            <div className="faint cockpit__version">{`v${item.versionNo} · ${item.changelog}`}</div>
          </div>
        ) : (
          <div className="cockpit__onstage dim">Nothing on stage.</div>
        )}
        {item?.kind === "deck" && deckPageCount > 1 ? (
          <div className="cockpit__pages">
            <RefusableButton
              className="secondary tiny"
              refusing={deckPage <= 1}
              onClick={() => onDeckPage(Math.max(1, deckPage - 1))}
            >
              ‹ Page
            </RefusableButton>
            <span className="cockpit__page mono">{`${deckPage} / ${deckPageCount}`}</span>
            <RefusableButton
              className="secondary tiny"
              refusing={deckPage >= deckPageCount}
              onClick={() => onDeckPage(Math.min(deckPageCount, deckPage + 1))}
            >
              Page ›
            </RefusableButton>
          </div>
        ) : null}
      </div>

      <div className="cockpit__list" aria-label="Run of show">
        {queue.length === 0 ? (
          <p className="hint">
            No run of show loaded. Use <b>Suggest</b> or a collection, then present it to get an ordered plan with cue
            points here.
          </p>
        ) : (
          queue.map((itemId, i) => {
            const entry = selectSessionItem(state, itemId);
            const slot = slots.get(itemId);
            return (
              <button
                key={`${i}-${itemId}`}
                type="button"
                className={i === index ? "slot current" : "slot"}
                aria-current={i === index ? "true" : undefined}
                onClick={() => void goto(i)}
              >
                <span className="num">{pad2(i + 1)}</span>
                <span className="slot__body">
                  <span className="row1">
                    {slot ? <span className={`arc ${slot.arc}`}>{slot.arc}</span> : null}
                    <span className="name">{entry?.title ?? itemId}</span>
                    <span className="faint mono">{formatDurationMs(entry?.runtimeMs ?? 0)}</span>
                  </span>
                  {slot ? <span className="why">{slot.reason}</span> : null}
                  {stale.has(itemId) ? <span className="cue">Outdated bytes — sync before showing this.</span> : null}
                </span>
              </button>
            );
          })
        )}
        {upNext ? (
          <div className="slot slot--next">
            <span className="num">→</span>
            <span className="slot__body">{`Up next: ${upNext.title}`}</span>
          </div>
        ) : null}
      </div>

      <div className="cockpit__foot">
        <RefusableButton className="secondary" refusing={index <= 0} onClick={() => void previous()}>
          ← Prev
        </RefusableButton>
        <RefusableButton className="secondary" refusing={index >= queue.length - 1} onClick={() => void next()}>
          Next →
        </RefusableButton>
        <button
          type="button"
          className={blank ? "danger on" : "danger"}
          aria-pressed={blank}
          onClick={() => void setBlank(!blank)}
        >
          {blank ? "Resume screen" : "Blank screen"}
        </button>
        {ledgerBusy ? (
          <button
            type="button"
            className="ghost"
            title="Try again for anything that failed or has not arrived"
            onClick={() => void syncNow()}
          >
            Fetch missing
          </button>
        ) : null}
        <span className="spacer" />
        <button type="button" className="secondary" onClick={() => void stopPresenting()}>
          Stop
        </button>
      </div>

      <div className="cockpit__legend">
        {SHORTCUTS.map((row) => (
          <span key={row.action} title={row.description}>
            <kbd>{platform.shortcutLabel(row.action)}</kbd> {row.description.split(" ")[0]}
          </span>
        ))}
        {zoomed ? <span className="badge muted">zoomed</span> : null}
      </div>
    </aside>
  );
}
