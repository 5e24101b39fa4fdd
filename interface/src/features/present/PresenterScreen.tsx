// The main window while a session runs. With a separate stage window, the
// stage column holds a preview card and not a second copy of the media (two
// playing videos would double the audio); without one (a browser that blocked
// the pop-up, or a stage window that would not open) the stage is drawn here
// beside the cockpit, and the screen says that the cockpit is shared with it.
// The screen also owns the main window's presenting keys.
import { useEffect, useRef, useState } from "react";
import { APP_VERSION } from "@kelvor/shared";
import { selectCurrentItem } from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { useFocusHandoff } from "../../components/focus";
import type { Platform } from "../../platform/types";
import { Cockpit } from "./Cockpit";
import { decidePresenterKey, typedIntoField } from "./presenterKeys";
import { Stage } from "./Stage";
import { presentationPageCount } from "./stageProtocol";

const PRODUCT = "Kelvor Zuzozeviz";
export const SHARING_BADGE = "Sharing in a separate Stage window";
export const NOTHING_ONLY_ASSET =
  "That window contains only the asset, so nothing on this cockpit is ever seen by the client.";
export const INLINE_CAPTION = "browser mode · the cockpit is on the same screen and will be shared with the client";
export const STAGE_CLOSED_BADGE = "The Stage window is closed";
export const STAGE_CLOSED_HINT =
  "The client sees nothing of this item until it opens again. The next item opens it, or open it now on this one.";
export const REOPEN_STAGE = "Open the Stage window";

/**
 * Which window to share. The main window carries the product's name alone,
 * so naming that would send the rep to share this cockpit: the desktop's
 * stage window is named by the title the shell gives it, and the browser's by
 * what it is, since both of its windows carry the page's one title.
 */
export function shareHint(platform: Pick<Platform, "kind">): string {
  return platform.kind === "native"
    ? `Share the window titled “${PRODUCT} ${APP_VERSION} — Stage” — not this one.`
    : "Share the separate Stage pop-up window — not this one.";
}

export function PresenterScreen() {
  const {
    state,
    platform,
    stageState,
    stageOpenFailed,
    stageClosed,
    deckPageCount,
    setBlank,
    setDeckPage,
    next,
    previous,
    noteDeckPageCount,
    reopenStage,
  } = usePresenter();
  const { presenting } = state;
  const item = selectCurrentItem(state);
  const [zoomed, setZoomed] = useState(false);

  // The screen that replaced the library takes the focus, so the keyboard starts here.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus();
  }, []);
  // Opening the Stage window again takes its card, and the button pressed, away.
  useFocusHandoff(heading, stageClosed);
  /** The count the inline stage's viewer reported; 0 until it does. */
  const [reportedCount, setReportedCount] = useState(0);
  const [playerOpen, setPlayerOpen] = useState(false);

  // Zoom and the reported count belong to the item on stage.
  const itemKey = `${presenting.index}\u0000${item?.itemId ?? ""}`;
  const [shownKey, setShownKey] = useState(itemKey);
  if (shownKey !== itemKey) {
    setShownKey(itemKey);
    setZoomed(false);
    setReportedCount(0);
  }

  const isDeck = item?.kind === "deck";
  // The viewer's count first (stale bytes can hold more pages than the
  // catalogue's current version), then the catalogue's.
  const pageCount = !isDeck
    ? 0
    : reportedCount > 0
      ? reportedCount
      : (deckPageCount ?? (item ? presentationPageCount(item) : null) ?? 0);

  const inline = !platform.capabilities.multiWindow || stageOpenFailed;

  const keyContext = { isDeck, page: presenting.deckPage, pageCount, blank: presenting.blank, playerOpen };
  const ops = useRef({ setBlank, setDeckPage, next, previous });
  ops.current = { setBlank, setDeckPage, next, previous };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typedIntoField(e.target)) return;
      const { outcome, preventDefault } = decidePresenterKey(e, keyContext);
      if (preventDefault) e.preventDefault();
      if (!outcome) return;
      const { setBlank: blank, setDeckPage: page, next: forward, previous: back } = ops.current;
      if (outcome.act === "page") void page(outcome.page);
      else if (outcome.act === "next") void forward();
      else if (outcome.act === "previous") void back();
      else void blank(outcome.blank);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
    // Rebuilt whenever what the keys read changes, so they act on the latest values.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isDeck, pageCount, presenting.blank, presenting.deckPage, playerOpen]);

  let stageColumn;
  if (inline) {
    stageColumn = (
      <div className="present-stage">
        <Stage
          stageState={stageState}
          deckPage={presenting.deckPage}
          onDeckPageCount={(count) => {
            setReportedCount(count);
            if (item) noteDeckPageCount(item.itemId, count);
          }}
          onDeckPageChange={(page) => {
            // The stage is in this window: the session's page is set directly.
            if (page !== presenting.deckPage) void setDeckPage(page);
          }}
          onPlayerOpenChange={setPlayerOpen}
          zoomed={zoomed}
          onToggleZoom={() => setZoomed((z) => !z)}
        />
        <div className="present-stage__caption">{INLINE_CAPTION}</div>
      </div>
    );
  } else if (stageClosed) {
    // Said before the blank: a black box would claim a shared screen that is gone.
    stageColumn = (
      <div className="present-preview">
        <div className="present-preview__card" data-stage-window="closed">
          <span className="badge warn">{STAGE_CLOSED_BADGE}</span>
          <div className="present-preview__title">{item?.title ?? "Nothing selected"}</div>
          <p className="hint present-preview__hint">{STAGE_CLOSED_HINT}</p>
          <button type="button" onClick={() => void reopenStage()}>
            {REOPEN_STAGE}
          </button>
        </div>
      </div>
    );
  } else if (presenting.blank) {
    stageColumn = <div className="stage" data-stage="blank" />;
  } else {
    const seconds = item ? Math.round(item.runtimeMs / 1000) : 0;
    stageColumn = (
      <div className="present-preview">
        <div className="present-preview__card">
          <span className="badge accent">{SHARING_BADGE}</span>
          <div className="present-preview__title">{item?.title ?? "Nothing selected"}</div>
          <div className="present-preview__meta dim">{item ? (seconds > 0 ? `${item.kind} · ${seconds}s` : item.kind) : ""}</div>
          <p className="hint present-preview__hint">{`${shareHint(platform)} ${NOTHING_ONLY_ASSET}`}</p>
          {isDeck ? (
            <div className="present-preview__page mono">{`page ${presenting.deckPage}${pageCount > 0 ? ` of ${pageCount}` : ""}`}</div>
          ) : null}
        </div>
      </div>
    );
  }

  return (
    <div className="present-root" data-screen="presenting" data-layout={inline ? "inline" : "two-window"}>
      <main className="present-root__stage">
        <h1 ref={heading} className="visually-hidden" tabIndex={-1}>
          Presenting
        </h1>
        {stageColumn}
      </main>
      <Cockpit deckPage={presenting.deckPage} deckPageCount={pageCount} onDeckPage={(page) => void setDeckPage(page)} zoomed={zoomed} />
    </div>
  );
}
