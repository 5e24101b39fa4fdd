// Judging one item from the board without leaving it: the two scores the suggestion weights
// most. One score takes an item off the list; pressing a score again clears it.
import { useEffect, useId, useRef, useState } from "react";
import { humanize, type ItemKind } from "@kelvor/shared";
import { Dialog } from "../../components/Dialog";
import { RefusableButton } from "../../components/focus";
import { isApiError } from "../../api/ApiError";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";
import { CHANGED_SINCE, studioApi, type StudioItemDetail } from "./api";
import { SCORES, judged, rejudge, scoresOf, type ScoreKey, type Scores } from "./judgeScores";

export const JUDGED_MEANWHILE =
  "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded: save again to keep your scores.";
export const JUDGED_THE_SAME =
  "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded, with the same scores as yours: there is nothing more to save.";

const VALUES = [1, 2, 3, 4, 5] as const;

export interface JudgeDialogProps {
  itemId: string;
  title: string;
  kind: ItemKind;
  onClose(): void;
  onJudged(): void;
}

export function JudgeDialog({ itemId, title, kind, onClose, onJudged }: JudgeDialogProps) {
  const { api, refreshCatalogue } = usePresenter();
  const titleId = useId();
  const [item, setItem] = useState<StudioItemDetail | null>(null);
  const [scores, setScores] = useState<Scores>({ crowdPleaser: null, dealCloser: null });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Judged here: a score that differs from the value read. One pressed back to its value read
  // is no judgement, and offers nothing to save.
  const changed = item !== null && judged(scoresOf(item), scores);
  // The read's entity tag: a save goes ahead only while the item is as it was read.
  const tag = useRef<string | null>(null);

  useEffect(() => {
    let open = true;
    studioApi.readItem(api, itemId).then(
      ({ item: loaded, etag }) => {
        if (!open) return;
        tag.current = etag;
        setItem(loaded);
        setScores(scoresOf(loaded));
      },
      (e: unknown) => {
        if (open) setError(messageOf(e, "Could not load that item"));
      },
    );
    return () => {
      open = false;
    };
  }, [api, itemId]);

  const press = (key: ScoreKey, value: number) => {
    setScores((s) => ({ ...s, [key]: s[key] === value ? null : value }));
  };

  const save = async () => {
    if (!item || busy) return;
    setBusy(true);
    setError(null);
    try {
      // Everything else about the item goes back exactly as it was loaded, and only if it is
      // still as it was loaded.
      await studioApi.saveItem(
        api,
        item.id,
        {
          tags: {
            ...item.tags,
            facets: item.tags.facets,
            signals: { ...item.tags.signals, crowdPleaser: scores.crowdPleaser, dealCloser: scores.dealCloser },
          },
        },
        tag.current,
      );
    } catch (e) {
      if (isApiError(e) && e.status === CHANGED_SINCE) {
        // Their changes under the scores judged here, for the next save to keep both; a score
        // both set, each otherwise, is named with both values.
        try {
          const fresh = await studioApi.readItem(api, item.id);
          const { scores: merged, bothSet } = rejudge(scoresOf(item), scores, scoresOf(fresh.item));
          tag.current = fresh.etag;
          setItem(fresh.item);
          setScores(merged);
          // Where their scores are the ones judged here, there is nothing left to save.
          const left = judged(scoresOf(fresh.item), merged);
          setError([left ? JUDGED_MEANWHILE : JUDGED_THE_SAME, ...bothSet].join(" "));
        } catch (again) {
          setError(messageOf(again, "Could not load that item"));
        }
      } else {
        setError(messageOf(e, "Could not save"));
      }
      setBusy(false);
      return;
    }
    // A judgement is in the manifest, and this machine scores suggestions from the one it holds.
    void refreshCatalogue();
    onJudged();
    onClose();
  };

  const shownTitle = item?.title ?? title;
  const shownKind = item?.kind ?? kind;
  const summary = item?.summary;
  const locked = !item || busy;

  return (
    <Dialog labelledBy={titleId} className="judge" onClose={onClose} initialFocus="panel">
      <div className="modal__head">
        <div className="label">Judge this item</div>
        <h2 id={titleId}>{shownTitle}</h2>
        <div className="hint">
          {humanize(shownKind)}
          {summary ? ` · ${summary}` : ""}
        </div>
      </div>
      {error ? (
        <div className="error-banner" role="alert">
          {error}
        </div>
      ) : null}
      <p className="hint">
        One score is enough to take it off the list. Guided mode needs an opinion about how it lands, not a form.
      </p>
      {SCORES.map(({ key, label }) => {
        const value = scores[key];
        return (
          <div className="score-row judge__row" key={key} role="group" aria-label={label}>
            <span className="score-label">{label}</span>
            <div className="chips">
              {VALUES.map((v) => (
                <button
                  key={v}
                  type="button"
                  className={value === v ? "chip active" : "chip"}
                  aria-pressed={value === v}
                  disabled={locked}
                  onClick={() => press(key, v)}
                >
                  {v}
                </button>
              ))}
            </div>
            <span className="faint">{value === null ? "not judged" : `${value} / 5`}</span>
          </div>
        );
      })}
      <div className="modal__foot">
        <div className="hint">{item ? "Pressing a score again clears it back to unjudged." : "Loading…"}</div>
        <button type="button" className="secondary" onClick={onClose} disabled={busy}>
          Cancel
        </button>
        <RefusableButton onClick={() => void save()} refusing={busy || !item || !changed}>
          {busy ? "Saving…" : changed ? "Save judgement" : "Saved"}
        </RefusableButton>
      </div>
    </Dialog>
  );
}
