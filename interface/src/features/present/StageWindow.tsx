// The whole page of the stage window, the window the rep shares into the
// meeting: what the main window puts on stage, on black, full screen. It owns
// only the deck page shown here (the rep's wheel and keys act on this
// window) and says in words what is wrong instead of staying black.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { exposeForAutomation } from "../../state/automation";
import { usePresenter } from "../../state/PresenterProvider";
import { Stage } from "./Stage";
import { clampDeckPage } from "./stageProtocol";
import { useStageHold } from "./useStageHold";

export interface Explanation {
  first: string;
  second: string;
}

/**
 * What the stage window says instead of black, or null for black or the asset.
 * `emptyIsBlack`: nothing on stage is plain black rather than the words that
 * say so, because the client may be watching: once the window has shown an
 * item (a blank without one is then the rep's blank or the session's end),
 * and in a window Present opened until its first state arrives (the item is
 * on its way).
 */
export function stageExplanation(
  state: { blank: boolean; url: string | null; title: string | null },
  assetError: string | null,
  emptyIsBlack: boolean,
): Explanation | null {
  if (state.blank || !state.url) {
    if (state.title) {
      return {
        first: `Waiting for ${state.title}…`,
        second: "This window has the item but no file it can draw yet — if this stays up, the file never arrived.",
      };
    }
    return emptyIsBlack
      ? null
      : { first: "Nothing on the Stage yet.", second: "Press Present in the main window. This is the window to share." };
  }
  if (assetError) {
    return {
      first: `${state.title ?? "That item"} did not load.`,
      second: `${assetError} Present it again, or check on this laptop that the download finished.`,
    };
  }
  return null;
}

// Styled here rather than in the style sheet, so that the words show even
// when the sheet itself is what failed to load.
const LAYER: CSSProperties = {
  position: "fixed",
  inset: 0,
  zIndex: 50,
  display: "flex",
  flexDirection: "column",
  alignItems: "center",
  justifyContent: "center",
  gap: 6,
  padding: 24,
  background: "#000",
  color: "rgba(229, 239, 255, 0.72)",
  font: '14px -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif',
  textAlign: "center",
  pointerEvents: "none",
};
const FIRST_LINE: CSSProperties = { margin: 0, fontSize: 15 };
// Fainter than the first line, and still readable on the black.
const SECOND_LINE: CSSProperties = { margin: 0, fontSize: 13, color: "rgba(229, 239, 255, 0.55)" };

const PAGE_STEPS: Readonly<Record<string, number>> = { ArrowLeft: -1, PageUp: -1, ArrowRight: 1, PageDown: 1 };

export function StageWindow() {
  const { platform } = usePresenter();
  const { state, heard, holdRef, announcePage, announceCount } = useStageHold(platform);
  // Read once, for the first paint: a window Present opened must not flash the
  // words meant for one nobody presented before its item arrives.
  const [shownByPresent] = useState(() => platform.stageShownByPresent());
  /** The page count the viewer found, for the address it was found at. */
  const [viewerCount, setViewerCount] = useState<{ url: string | null; count: number }>({ url: null, count: 0 });
  const [assetError, setAssetError] = useState<string | null>(null);
  const [playerOpen, setPlayerOpen] = useState(false);

  // A new address clears the asset error: it belonged to the file before.
  const [shownUrl, setShownUrl] = useState(state.url);
  if (shownUrl !== state.url) {
    setShownUrl(state.url);
    setAssetError(null);
  }

  // Set for good once an item was drawn here: from then on a blank is black.
  const [hasShownItem, setHasShownItem] = useState(false);
  if (!hasShownItem && !state.blank && state.url) setHasShownItem(true);

  // The viewer's count wins over the catalogue's: bytes of an older version
  // can hold more pages (or fewer) than the current version has.
  const reported = viewerCount.url !== null && viewerCount.url === state.url ? viewerCount.count : 0;
  const pageCount = reported > 0 ? reported : state.pageCount;

  const latest = useRef({ pageCount, playerOpen });
  latest.current = { pageCount, playerOpen };
  /** Starts true: the shell opens the window in full screen. Only Escape and F11 change it. */
  const fullscreenRef = useRef(true);

  useEffect(() => {
    // Not awaited: a window that cannot go full screen is still a usable stage.
    void platform.setStageFullscreen(true).catch(() => undefined);
    // A right-click menu can show a file's path on a shared screen.
    const noMenu = (e: Event) => e.preventDefault();
    window.addEventListener("contextmenu", noMenu);
    // The engine's media stack starts on its first use in a page's process;
    // a stage window built ahead starts it now rather than on Present.
    document.createElement("video").canPlayType("video/mp4");
    return () => window.removeEventListener("contextmenu", noMenu);
  }, [platform]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { pageCount: count, playerOpen: player } = latest.current;
      if (e.key === "Escape") {
        // Escape belongs to a linked player while one is open.
        if (player) return;
        fullscreenRef.current = false;
        void platform.setStageFullscreen(false).catch(() => undefined);
        return;
      }
      if (e.key === "F11") {
        e.preventDefault();
        fullscreenRef.current = !fullscreenRef.current;
        void platform.setStageFullscreen(fullscreenRef.current).catch(() => undefined);
        return;
      }
      const step = PAGE_STEPS[e.key];
      if (step === undefined) return;
      const held = holdRef.current.state;
      if (held.kind !== "deck" || held.blank || !held.url || player) return;
      if (e.shiftKey || e.ctrlKey || e.metaKey || e.altKey) return;
      const target = clampDeckPage(held.deckPage + step, count);
      // On the first or last page the key keeps its own meaning.
      if (target === held.deckPage) return;
      e.preventDefault();
      announcePage(target, count);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [platform, holdRef, announcePage]);

  useEffect(() => {
    if (!__KELVOR_AUTOMATION__) return undefined;
    return exposeForAutomation({ stageHeld: () => holdRef.current.state });
  }, [holdRef]);

  const onDeckPageCount = useCallback(
    (count: number) => {
      const url = holdRef.current.state.url;
      setViewerCount({ url, count });
      announceCount(count);
    },
    [holdRef, announceCount],
  );

  const onDeckPageChange = useCallback(
    (page: number) => announcePage(page, latest.current.pageCount),
    [announcePage],
  );

  const explanation = stageExplanation(state, assetError, hasShownItem || (shownByPresent && !heard));
  return (
    <main className="stage-window" data-screen="stage" data-blank={state.blank ? "true" : "false"}>
      {/* Named without text, so the shared page holds no word beyond the asset's own. */}
      <h1 className="visually-hidden" aria-label="Stage" />
      <Stage
        stageState={state}
        deckPage={state.deckPage}
        onDeckPageCount={onDeckPageCount}
        onDeckPageChange={onDeckPageChange}
        onPlayerOpenChange={setPlayerOpen}
        onAssetError={setAssetError}
        zoomed={false}
        onToggleZoom={() => undefined}
      />
      {explanation ? (
        <div style={LAYER} data-explanation="">
          <p style={FIRST_LINE}>{explanation.first}</p>
          <p style={SECOND_LINE}>{explanation.second}</p>
        </div>
      ) : null}
    </main>
  );
}
