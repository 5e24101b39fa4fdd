// The rep's own run of show: reorder by dragging or from the keyboard, look
// at a row, present from a row, remove, clear. Positions the rep sees count
// the listed rows (entries whose item is still in the catalogue); positions
// handed on count the stored list, and every row carries its own.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
  type RefObject,
} from "react";
import { formatClock, formatDurationMs, humanize } from "@kelvor/shared";
import { focusLost } from "../../components/focus";
import { Icon } from "../../components/Icon";
import { useAppStore } from "../../state/appStore";
import { secondsFor, selectPlannedRows, type PlannedRow } from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { PreviewDialog } from "./PreviewDialog";
import { Thumb } from "./Thumb";

/** Travel in either axis, in CSS pixels, beyond which a press counts as a drag. */
export const DRAG_THRESHOLD_PX = 4;

export const ESTIMATE_TOOLTIP =
  "Roughly how long this runs. A deck counts as thirty seconds a page and a still as a minute, because that is how long they take to show.";
export const RUN_OF_SHOW_HINT =
  "What you are going to show, in the order you are going to show it. Drag a row to move it, or focus its grip and use the arrow keys. Clicking a row shows what it is. Presenting from here uses this order, and it is kept on this laptop until you change it.";

const two = (n: number) => String(n).padStart(2, "0");

/** A row's name for the panel: its item id and which of that id's stored entries it is. */
interface KeyedRow extends PlannedRow {
  key: string;
}

function keyedRows(planned: readonly string[], rows: readonly PlannedRow[]): KeyedRow[] {
  const seen = new Map<string, number>();
  const occurrence: number[] = planned.map((id) => {
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return n;
  });
  return rows.map((row) => ({ ...row, key: `${row.item.itemId}#${occurrence[row.stored]}` }));
}

/** The listed position a drop lands on: the gaps below the carried row shift by one, as it still holds its place. */
export function dropTarget(gap: number, from: number): number {
  return gap > from ? gap - 1 : gap;
}

/** The gap under a pointer: before the first row whose middle lies below it, else after the last. */
export function gapAt(clientY: number, rects: readonly { top: number; height: number }[]): number {
  const i = rects.findIndex((r) => r.top + r.height / 2 > clientY);
  return i === -1 ? rects.length : i;
}

/**
 * Lists up to this many rows are drawn whole; a longer one draws only the
 * rows in view and a margin around them, so a run of show of thousands
 * draws and moves as fast as a short one.
 */
export const ALL_ROWS_UP_TO = 120;
/** Rows drawn beyond each edge of the view. */
const MARGIN_ROWS = 16;
/** A row's height and gap until one has been measured. */
const ROW_PITCH_GUESS = 56;

interface RowWindow {
  /** Listed positions drawn: `start` up to, not including, `end`. */
  start: number;
  end: number;
  /** One row's height plus the gap under it, in CSS pixels. */
  pitch: number;
}

/**
 * Which rows of a long list to draw: those within the scrolling column's
 * view, with a margin. The rows are all one height (one line of title, one
 * of facts), so the rows not drawn are stood in for by the list's padding.
 */
function useRowWindow(list: RefObject<HTMLOListElement | null>, total: number) {
  const windowed = total > ALL_ROWS_UP_TO;
  // Before the first measure: about a screenful from the top.
  const [range, setRange] = useState<RowWindow>({ start: 0, end: Math.min(total, 2 * MARGIN_ROWS), pitch: ROW_PITCH_GUESS });
  const rangeRef = useRef(range);
  rangeRef.current = range;

  const measure = useCallback(() => {
    const ol = list.current;
    const column = ol?.closest<HTMLElement>(".main");
    if (!ol || !column) return;
    const row = ol.querySelector<HTMLElement>(":scope > .runrow");
    const gap = parseFloat(getComputedStyle(ol).rowGap) || 0;
    const pitch = row && row.offsetHeight > 0 ? row.offsetHeight + gap : rangeRef.current.pitch;
    // Where the list's first row is, drawn or not, against the column's visible top.
    const top = ol.getBoundingClientRect().top - column.getBoundingClientRect().top;
    const start = Math.max(0, Math.min(total, Math.floor(-top / pitch) - MARGIN_ROWS));
    const end = Math.max(start, Math.min(total, Math.ceil((column.clientHeight - top) / pitch) + MARGIN_ROWS));
    const now = rangeRef.current;
    if (now.start !== start || now.end !== end || now.pitch !== pitch) {
      rangeRef.current = { start, end, pitch };
      setRange(rangeRef.current);
    }
  }, [list, total]);

  useLayoutEffect(() => {
    if (!windowed) return undefined;
    measure();
    const column = list.current?.closest<HTMLElement>(".main");
    column?.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      column?.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [windowed, measure, list]);

  /** Scrolls the column, if need be, so that the row at `listed` is in view and drawn. */
  const reveal = useCallback(
    (listed: number) => {
      const ol = list.current;
      const column = ol?.closest<HTMLElement>(".main");
      if (!windowed || !ol || !column) return;
      const { pitch } = rangeRef.current;
      const rowTop = ol.getBoundingClientRect().top - column.getBoundingClientRect().top + listed * pitch;
      if (rowTop < 0) column.scrollTop += rowTop - pitch;
      else if (rowTop + pitch > column.clientHeight) column.scrollTop += rowTop + 2 * pitch - column.clientHeight;
      measure();
    },
    [windowed, list, measure],
  );

  const shown = windowed ? { start: Math.min(range.start, total), end: Math.min(range.end, total) } : { start: 0, end: total };
  return { ...shown, pitch: range.pitch, windowed, rangeRef, reveal };
}

interface Drag {
  key: string;
  /** Listed position when picked up. */
  from: number;
  pointerId: number;
}

export function RunOfShowPanel() {
  const { state, present, moveInPlan, moveInPlanTo, removeFromPlan, clearPlan } = usePresenter();
  const store = useAppStore();
  const rows = keyedRows(state.planned, selectPlannedRows(state));
  const readyOf = (row: PlannedRow) => state.local.versions[row.item.itemId]?.state === "ready";
  const anyReady = rows.some(readyOf);

  const [drag, setDrag] = useState<Drag | null>(null);
  const [gap, setGap] = useState<number | null>(null);
  const [open, setOpen] = useState<KeyedRow | null>(null);
  const list = useRef<HTMLOListElement>(null);
  // The gesture's own bookkeeping, read by window listeners between renders.
  const press = useRef({ x: 0, y: 0, travelled: false, ignoreClick: false });
  const dragRef = useRef<Drag | null>(null);
  const gapRef = useRef<number | null>(null);
  const stopWatching = useRef<(() => void) | null>(null);
  const shown = useRowWindow(list, rows.length);

  // Remove takes its row away, and Clear every row: the focus goes to the Remove of the row
  // that took the removed one's place (the last row's, after the last), or to the heading
  // when no row is left.
  const heading = useRef<HTMLHeadingElement>(null);
  const removedAt = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = removedAt.current;
    removedAt.current = null;
    if (!focusLost()) return;
    const removers = list.current?.querySelectorAll<HTMLElement>(".runrow__remove") ?? [];
    const next = at === null ? undefined : removers[Math.min(at, removers.length - 1)];
    (next ?? heading.current)?.focus({ preventScroll: true });
  }, [rows.length]);

  // Rows as they are now, not as last drawn: keys held down and a drop
  // straight after a change build on the latest list.
  const latestRows = useCallback(() => {
    const now = store.getState();
    return keyedRows(now.planned, selectPlannedRows(now));
  }, [store]);

  useEffect(() => () => stopWatching.current?.(), []);

  const endDrag = useCallback(() => {
    stopWatching.current?.();
    stopWatching.current = null;
    dragRef.current = null;
    gapRef.current = null;
    setDrag(null);
    setGap(null);
  }, []);

  // A row drawn again in its new place may have lost the focus: its grip takes it back once
  // drawn, unless the focus went somewhere else meanwhile. A row that kept the focus is not
  // brought into view by it, so the row is scrolled to either way (to the end of a long list, say).
  const focusGrip = (key: string) => {
    requestAnimationFrame(() => {
      const active = document.activeElement;
      const elsewhere = active instanceof HTMLElement && active !== document.body && active.dataset.grip !== key;
      if (elsewhere) return;
      const grips = list.current?.querySelectorAll<HTMLElement>("[data-grip]") ?? [];
      for (const grip of grips) {
        if (grip.dataset.grip !== key) continue;
        grip.focus({ preventScroll: true });
        grip.closest("li")?.scrollIntoView?.({ block: "nearest" });
      }
    });
  };

  const startDrag = (e: PointerEvent<HTMLLIElement>, row: KeyedRow, listed: number) => {
    const start: Drag = { key: row.key, from: listed, pointerId: e.pointerId };
    dragRef.current = start;
    gapRef.current = listed;
    setDrag(start);
    setGap(listed);

    const onMove = (ev: globalThis.PointerEvent) => {
      if (ev.pointerId !== start.pointerId) return;
      const p = press.current;
      if (Math.abs(ev.clientX - p.x) > DRAG_THRESHOLD_PX || Math.abs(ev.clientY - p.y) > DRAG_THRESHOLD_PX) {
        p.travelled = true;
      }
      const rects = [...(list.current?.querySelectorAll<HTMLElement>(":scope > .runrow") ?? [])].map((el) =>
        el.getBoundingClientRect(),
      );
      // Only the rows in view are drawn: their gaps count from the first of them.
      const next = gapAt(ev.clientY, rects) + (shown.windowed ? shown.rangeRef.current.start : 0);
      if (next !== gapRef.current) {
        gapRef.current = next;
        setGap(next);
      }
    };
    const onEnd = (ev: globalThis.PointerEvent) => {
      if (ev.pointerId !== start.pointerId) return;
      const g = gapRef.current ?? start.from;
      const current = latestRows();
      const carried = current.find((r) => r.key === start.key);
      const target = dropTarget(g, start.from);
      if (carried && target !== start.from && current[target]) {
        moveInPlanTo(carried.item.itemId, current[target].stored, carried.stored);
      }
      press.current.ignoreClick = press.current.travelled;
      endDrag();
    };
    const onKey = (ev: globalThis.KeyboardEvent) => {
      if (ev.key !== "Escape") return;
      ev.preventDefault();
      press.current.ignoreClick = true;
      endDrag();
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onEnd);
    window.addEventListener("pointercancel", onEnd);
    window.addEventListener("keydown", onKey);
    stopWatching.current = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onEnd);
      window.removeEventListener("pointercancel", onEnd);
      window.removeEventListener("keydown", onKey);
    };
  };

  const onPointerDown = (e: PointerEvent<HTMLLIElement>, row: KeyedRow, listed: number) => {
    press.current = { x: e.clientX, y: e.clientY, travelled: false, ignoreClick: false };
    if (e.button !== 0) return;
    const target = e.target as Element;
    const control = target.closest("button, a, input, select, textarea");
    const grip = target.closest("[data-grip]");
    const opener = target.closest("[data-open]");
    // Any other control of the row keeps its own click.
    if (control && !grip && !opener) return;
    e.preventDefault(); // no text selection while carrying a row
    if (grip instanceof HTMLElement) grip.focus();
    stopWatching.current?.();
    startDrag(e, row, listed);
  };

  const onRowClick = (e: MouseEvent<HTMLLIElement>, row: KeyedRow) => {
    const target = e.target as Element;
    const control = target.closest("button, a, input, select, textarea");
    if (control && !control.hasAttribute("data-open")) return;
    if (press.current.ignoreClick) {
      press.current.ignoreClick = false;
      return;
    }
    setOpen(row);
  };

  const onGripKey = (e: KeyboardEvent<HTMLButtonElement>, key: string) => {
    if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(e.key)) return;
    e.preventDefault();
    const current = latestRows();
    const row = current.find((r) => r.key === key);
    if (row) {
      const id = row.item.itemId;
      if (e.key === "ArrowUp") moveInPlan(id, -1, row.stored);
      else if (e.key === "ArrowDown") moveInPlan(id, 1, row.stored);
      else if (e.key === "Home") moveInPlanTo(id, current[0]!.stored, row.stored);
      else moveInPlanTo(id, current[current.length - 1]!.stored, row.stored);
    }
    // The row may have been drawn again in its new place: holding the key keeps moving it.
    shown.reveal(latestRows().findIndex((r) => r.key === key));
    focusGrip(key);
  };

  /**
   * Presents the stored list from a row's own stored position, or from the
   * first listed row's: an entry before it that left the catalogue must not
   * be what presenting starts on.
   */
  const presentFrom = (key: string | null) => {
    const current = latestRows();
    const row = key === null ? current[0] : current.find((r) => r.key === key);
    if (row) void present(store.getState().planned, row.stored);
  };

  const total = rows.length;
  const openItem = open ? (rows.find((r) => r.key === open.key)?.item ?? open.item) : null;

  return (
    <section className="card runofshow">
      <div className="row">
        <h2 ref={heading} tabIndex={-1}>
          Your run of show
        </h2>
        {total > 0 ? (
          <span className="right faint num" title={ESTIMATE_TOOLTIP}>
            {`≈ ${formatClock(secondsFor(state, state.planned))} · ${total} ${total === 1 ? "item" : "items"}`}
          </span>
        ) : null}
      </div>
      <p className="hint">{RUN_OF_SHOW_HINT}</p>

      {total === 0 ? (
        <p className="empty">
          Nothing queued yet. Add things as you browse — the <strong className="fwplus">＋</strong> on any card, or a
          whole filtered view at once from the chip row — and they land here in the order you added them. Or describe
          the meeting below and use the plan it suggests as a starting point.
        </p>
      ) : (
        <ol
          ref={list}
          className={drag ? "runlist runlist--dragging" : "runlist"}
          style={
            shown.windowed
              ? { paddingTop: shown.start * shown.pitch, paddingBottom: (total - shown.end) * shown.pitch }
              : undefined
          }
        >
          {rows.slice(shown.start, shown.end).map((row, drawnAt) => {
            const listed = shown.start + drawnAt;
            const { item } = row;
            const ready = readyOf(row);
            let className = "runrow";
            if (drag?.key === row.key) className += " runrow--dragging";
            if (gap === listed) className += " runrow--drop-before";
            if (gap === total && listed === total - 1) className += " runrow--drop-after";
            return (
              <li
                key={row.key}
                className={className}
                onPointerDown={(e) => onPointerDown(e, row, listed)}
                onClick={(e) => onRowClick(e, row)}
              >
                <button
                  type="button"
                  className="iconbtn subtle runrow__handle"
                  data-grip={row.key}
                  title="Drag to change the order, or use the arrow keys"
                  aria-label={`Reorder ${item.title}, position ${listed + 1} of ${total}. Drag it, or press the up and down arrow keys.`}
                  onKeyDown={(e) => onGripKey(e, row.key)}
                >
                  <Icon name="grip" size={18} />
                </button>
                <Thumb item={item} />
                <span className="runrow__num">{two(listed + 1)}</span>
                <button type="button" className="runrow__main" data-open="" title={`Look at ${item.title}`}>
                  <span className="runrow__title">{item.title}</span>
                  <span className="runrow__meta">
                    {`${humanize(item.kind)} · ${formatDurationMs(item.runtimeMs)}${ready ? "" : " · still arriving on this laptop"}`}
                  </span>
                </button>
                <button
                  type="button"
                  className="iconbtn subtle"
                  disabled={!ready}
                  title={ready ? "Start presenting from here" : "Still arriving on this laptop"}
                  aria-label={`Present from ${item.title}`}
                  onClick={() => presentFrom(row.key)}
                >
                  <Icon name="play" size={18} />
                </button>
                <button
                  type="button"
                  className="iconbtn subtle runrow__remove"
                  title="Take out of the run of show"
                  aria-label={`Remove ${item.title}`}
                  onClick={() => {
                    removedAt.current = drawnAt;
                    removeFromPlan(item.itemId);
                  }}
                >
                  <Icon name="close" size={18} />
                </button>
              </li>
            );
          })}
        </ol>
      )}

      {total > 0 ? (
        <div className="runofshow__foot">
          <button
            type="button"
            className="btn"
            disabled={!anyReady}
            onClick={() => presentFrom(null)}
          >
            <Icon name="play" size={16} /> Present this run of show
          </button>
          <button type="button" className="btn secondary" onClick={clearPlan}>
            Clear
          </button>
          {anyReady ? null : <span className="hint">Nothing in this queue is on this laptop yet.</span>}
        </div>
      ) : null}

      {openItem ? <PreviewDialog item={openItem} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}
