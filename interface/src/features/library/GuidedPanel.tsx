// The rep describes the meeting and the catalogue server answers an ordered
// plan. The panel only asks and shows: each slot with its reason, what is
// still arriving, and the ways to use the plan (look, fetch, present, take
// over as the rep's own run of show). Reasons and notes are the server's
// text and are only ever drawn as text.
import { useId, useMemo, useState, type KeyboardEvent } from "react";
import {
  AUDIENCE_FITS,
  BUDGET_BANDS,
  formatClock,
  humanize,
  MEETING_MINUTES_MAX,
  MEETING_MINUTES_MIN,
  OBJECTIONS,
  PROJECT_STAGES,
  resolvePlayability,
  type BuyerContext,
  type FacetKey,
  type ManifestItem,
  type Objection,
  type RunOfShowSuggestionSlot,
} from "@kelvor/shared";
import { RefusableButton } from "../../components/focus";
import { Icon } from "../../components/Icon";
import { initialState } from "../../state/appState";
import { selectFacetValues } from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { PreviewDialog } from "./PreviewDialog";
import { Thumb } from "./Thumb";

/** The meeting length when the field holds nothing usable. */
export const DEFAULT_MEETING_MINUTES = 30;

export const TAKE_OVER_TOOLTIP = "Make this the order you present in. It replaces whatever is in your run of show.";

export const MEETING_LENGTH_PROBLEM = `A meeting lasts ${MEETING_MINUTES_MIN} to ${MEETING_MINUTES_MAX} minutes, in whole minutes.`;

/**
 * What the length field's text means: 30 for an empty, zero or non-numeric
 * entry, the number typed when the server accepts it, or the sentence that
 * says why it would not.
 */
export function meetingMinutesFrom(text: string): { minutes: number } | { problem: string } {
  const value = text.trim() === "" ? Number.NaN : Number(text);
  if (!Number.isFinite(value) || value === 0) return { minutes: DEFAULT_MEETING_MINUTES };
  if (!Number.isInteger(value) || value < MEETING_MINUTES_MIN || value > MEETING_MINUTES_MAX) {
    return { problem: MEETING_LENGTH_PROBLEM };
  }
  return { minutes: value };
}

const two = (n: number) => String(n).padStart(2, "0");

type MenuField = "sector" | "serviceLine" | "region" | "audience" | "projectStage" | "budgetBand";

interface Choice {
  field: MenuField;
  /** The empty choice's words, also the menu's name. */
  any: string;
  values: readonly string[];
}

function Menu({ choice, context, onChange }: { choice: Choice; context: BuyerContext; onChange(context: BuyerContext): void }) {
  const value = context[choice.field];
  return (
    <select
      aria-label={choice.any}
      value={value ?? ""}
      onChange={(e) => onChange({ ...context, [choice.field]: e.target.value === "" ? null : e.target.value })}
    >
      <option value="">{choice.any}</option>
      {choice.values.map((v) => (
        <option key={v} value={v}>
          {humanize(v)}
        </option>
      ))}
      {/* A value chosen earlier that the lists no longer offer stays visible. */}
      {value !== null && !choice.values.includes(value) ? <option value={value}>{humanize(value)}</option> : null}
    </select>
  );
}

export interface GuidedPanelProps {
  context: BuyerContext;
  onContextChange(context: BuyerContext): void;
}

export function GuidedPanel({ context, onContextChange }: GuidedPanelProps) {
  const { state, suggest, present, syncNow, clearSuggestion, setPlan } = usePresenter();
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState<{ item: ManifestItem; slot: RunOfShowSuggestionSlot } | null>(null);
  // The length as typed: an emptied field stays empty while the context says 30.
  const [minutesText, setMinutesText] = useState(() => String(context.meetingMinutes));
  // A length the server would refuse is said here and never sent; the
  // meeting keeps the last length it accepts.
  const length = meetingMinutesFrom(minutesText);
  const lengthProblem = "problem" in length ? length.problem : null;
  const problemId = useId();

  // The menus read the whole catalogue: made again only when it or the
  // workspace's values change, not at every change of the run of show.
  const { manifest, addedFacets, local } = state;
  const menus = useMemo<Choice[]>(() => {
    const at = { ...initialState(), manifest, addedFacets, local };
    const facetValues = (facet: FacetKey) => selectFacetValues(at, facet);
    return [
      { field: "sector", any: "Any sector", values: facetValues("sectors") },
      { field: "audience", any: "Who is in the room", values: AUDIENCE_FITS },
      { field: "serviceLine", any: "Any service", values: facetValues("serviceLines") },
      { field: "region", any: "Any region", values: facetValues("regions") },
      { field: "projectStage", any: "Any project stage", values: PROJECT_STAGES },
      { field: "budgetBand", any: "Any budget", values: BUDGET_BANDS },
    ];
  }, [manifest, addedFacets, local]);

  const toggleObjection = (o: Objection) => {
    const chosen = context.objections.includes(o);
    onContextChange({
      ...context,
      objections: chosen ? context.objections.filter((x) => x !== o) : [...context.objections, o],
    });
  };

  const ask = async () => {
    if (running || !state.manifest || lengthProblem) return;
    setRunning(true);
    try {
      await suggest(context);
    } finally {
      setRunning(false);
    }
  };

  const suggestion = state.suggestion;
  const items = useMemo(() => new Map((manifest?.items ?? []).map((i) => [i.itemId, i])), [manifest]);
  const slots = suggestion?.slots ?? [];
  const slotIds = slots.map((s) => s.itemId);
  // A slot whose item left the catalogue counts as not ready.
  const isReady = (itemId: string) => items.has(itemId) && state.local.versions[itemId]?.state === "ready";
  const readyCount = slots.filter((s) => isReady(s.itemId)).length;
  // Presenting starts on the first slot whose copy plays here (an outdated
  // copy plays too): a slot whose item left, or whose bytes have not
  // arrived, is passed over rather than refused.
  const playsHere = (itemId: string) => {
    const item = items.get(itemId);
    if (!item) return false;
    const playability = resolvePlayability(item, state.local);
    return playability === "ready" || playability === "stale";
  };
  const firstPlayable = Math.max(0, slotIds.findIndex(playsHere));
  const missing = slots.length - readyCount;
  const stored = state.planned.length;

  const slotKey = (e: KeyboardEvent<HTMLDivElement>, item: ManifestItem, slot: RunOfShowSuggestionSlot) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    setOpen({ item, slot });
  };

  return (
    <section className="card guided">
      <h2>Suggest a run of show</h2>

      <div className="guided__menus">
        {menus.map((m) => (
          <Menu key={m.field} choice={m} context={context} onChange={onContextChange} />
        ))}
        <input
          type="number"
          className="guided__minutes"
          min={MEETING_MINUTES_MIN}
          max={MEETING_MINUTES_MAX}
          step={1}
          title="Meeting length in minutes"
          aria-label="Meeting length in minutes"
          aria-invalid={lengthProblem ? true : undefined}
          aria-describedby={lengthProblem ? problemId : undefined}
          value={minutesText}
          onChange={(e) => {
            setMinutesText(e.target.value);
            const next = meetingMinutesFrom(e.target.value);
            if ("minutes" in next) onContextChange({ ...context, meetingMinutes: next.minutes });
          }}
        />
      </div>
      {lengthProblem ? (
        <div className="field__error guided__problem" id={problemId} role="alert">
          {lengthProblem}
        </div>
      ) : null}

      <div className="guided__objections">
        <div className="label">Objections to defuse</div>
        <div className="chips">
          {OBJECTIONS.map((o) => {
            const chosen = context.objections.includes(o);
            return (
              <button
                key={o}
                type="button"
                className={chosen ? "btn tiny" : "btn tiny secondary"}
                aria-pressed={chosen}
                onClick={() => toggleObjection(o)}
              >
                {humanize(o)}
              </button>
            );
          })}
        </div>
      </div>

      <div className="guided__actions">
        <RefusableButton
          className="btn"
          refusing={running || !state.manifest || lengthProblem !== null}
          onClick={() => void ask()}
        >
          {running ? "Scoring…" : "Suggest"}
        </RefusableButton>
        {suggestion ? (
          <>
            <button type="button" className="btn ghost" onClick={clearSuggestion}>
              Clear
            </button>
            <span className="faint num">
              {`${slots.length} slots · ${formatClock(suggestion.totalSeconds)} of ${formatClock(suggestion.targetSeconds)}`}
            </span>
          </>
        ) : null}
      </div>

      {suggestion ? (
        <div className="guided__plan">
          {suggestion.notes.map((note, i) => (
            <div key={i} className="banner info">
              {note}
            </div>
          ))}
          {missing > 0 ? (
            <div className="banner info guided__arriving">
              <span>
                {`${missing} of these are still arriving on this laptop. Everything published mirrors itself, so this usually clears on its own.`}
              </span>
              <button type="button" className="btn tiny secondary" onClick={() => void syncNow({ prefetchItemIds: slotIds })}>
                Fetch them now
              </button>
            </div>
          ) : null}

          <div className="guided__slots">
            {slots.map((slot, i) => {
              const item = items.get(slot.itemId);
              const ready = isReady(slot.itemId);
              const body = (
                <>
                  <Thumb item={item ?? null} className="thumb--slot" />
                  <div className="slot__body">
                    <div className="row1">
                      <span className="num">{two(i + 1)}</span>
                      <span className={`arc ${slot.arc}`}>{slot.arc}</span>
                      <span className="name">{item?.title ?? slot.itemId}</span>
                      {ready ? null : <span className="badge muted">still arriving</span>}
                    </div>
                    {slot.reason ? <div className="why">{slot.reason}</div> : null}
                    {item?.tags.signals.showWhen ? <div className="cue">{`Show when: ${item.tags.signals.showWhen}`}</div> : null}
                  </div>
                </>
              );
              return item ? (
                <div
                  key={i}
                  className="slot"
                  role="button"
                  tabIndex={0}
                  aria-label={`Look at ${item.title}`}
                  onClick={() => setOpen({ item, slot })}
                  onKeyDown={(e) => slotKey(e, item, slot)}
                >
                  {body}
                </div>
              ) : (
                <div key={i} className="slot">
                  {body}
                </div>
              );
            })}
          </div>

          <div className="guided__foot">
            <button type="button" className="btn" disabled={readyCount === 0} onClick={() => void present(slotIds, firstPlayable)}>
              <Icon name="play" size={16} /> Present this run of show
            </button>
            <button type="button" className="btn secondary" title={TAKE_OVER_TOOLTIP} onClick={() => setPlan(slotIds)}>
              {stored === 0 ? "Use as my run of show" : `Replace my run of show (${stored})`}
            </button>
            {readyCount === 0 ? <span className="hint">Nothing in this plan is downloaded yet.</span> : null}
          </div>
        </div>
      ) : null}

      {open ? (
        <PreviewDialog item={open.item} note={{ arc: open.slot.arc, reason: open.slot.reason }} onClose={() => setOpen(null)} />
      ) : null}
    </section>
  );
}
