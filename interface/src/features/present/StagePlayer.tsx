// The linked player: plays a link clicked in a deck on the stage itself, over
// the deck, in the window that is already shared. A link opened in a browser
// behind that window would be something the client cannot see. Nothing here
// shows an address or offers to open one elsewhere.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { EMBED_RATIO, FULLSCREEN_SETTLE_MS, classifyLink } from "./deck-links";
import { fullscreenRefusal, remoteFileRefusal } from "./media";

export interface StagePlayerProps {
  url: string;
  onClose(): void;
}

const EMBED_ALLOW = "autoplay; fullscreen; encrypted-media; picture-in-picture; clipboard-write";
/**
 * Any page that is not one of the named video services runs sandboxed: its
 * scripts and its own origin stay (players need them), but it cannot move
 * this window elsewhere, submit forms or raise dialogs on the shared screen.
 */
const PAGE_SANDBOX = "allow-scripts allow-same-origin allow-presentation allow-popups";
const NOT_A_WEB_ADDRESS = "This link is not a web address, so there is nothing to show on the Stage.";

function leaveFullscreen(): void {
  try {
    void document.exitFullscreen?.()?.catch(() => undefined);
  } catch {
    // Refusing to leave is ignored.
  }
}

export function StagePlayer({ url, onClose }: StagePlayerProps) {
  const link = useMemo(() => classifyLink(url), [url]);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  /** Full screen was refused here. */
  const [unavailable, setUnavailable] = useState(false);
  /** The bar is hidden and the picture has the whole window. */
  const [filling, setFilling] = useState(false);
  const [fileFailed, setFileFailed] = useState(false);
  const [shownUrl, setShownUrl] = useState(url);
  if (shownUrl !== url) {
    setShownUrl(url);
    setFileFailed(false);
  }

  const latest = useRef({ fullscreen, filling, onClose });
  latest.current = { fullscreen, filling, onClose };
  /** The full-screen request being waited for; a newer one or leaving retires it. */
  const request = useRef<{ timer: number } | null>(null);

  // Closing hands the focus back to what opened the player (the deck's link area), when the
  // focus was in the player or nowhere: the player's own buttons leave with it.
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = rootRef.current;
    return () => {
      const active = document.activeElement;
      const lost = active === null || active === document.body || (root !== null && root.contains(active));
      if (lost && opener?.isConnected && !root?.contains(opener)) opener.focus();
    };
  }, []);

  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement != null);
    document.addEventListener("fullscreenchange", onChange);
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      if (request.current) window.clearTimeout(request.current.timer);
      request.current = null;
      if (document.fullscreenElement) leaveFullscreen();
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // In full screen the web view itself leaves it on Escape.
      if (latest.current.fullscreen || document.fullscreenElement) return;
      e.preventDefault();
      if (latest.current.filling) setFilling(false);
      else latest.current.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const askForFullscreen = () => {
    const el = rootRef.current;
    if (!el) return;
    if (request.current) window.clearTimeout(request.current.timer);
    const mine = { timer: 0 };
    request.current = mine;
    // The first answer counts: success, failure, or the settling time passing.
    const settle = (granted: boolean) => {
      if (request.current !== mine) return;
      window.clearTimeout(mine.timer);
      request.current = null;
      if (granted) setFullscreen(true);
      else setUnavailable(true);
    };
    // A request that never settles is a refusal unless the player is by then in full screen.
    mine.timer = window.setTimeout(() => settle(document.fullscreenElement === el), FULLSCREEN_SETTLE_MS);
    try {
      Promise.resolve(el.requestFullscreen()).then(
        () => settle(true),
        () => settle(false),
      );
    } catch {
      settle(false);
    }
  };

  const onFullscreenButton = () => {
    if (fullscreen) leaveFullscreen();
    else if (unavailable) setFilling((f) => !f);
    else askForFullscreen();
  };

  const offersFullscreen = typeof document !== "undefined" && document.fullscreenEnabled === true;
  const fullscreenLabel = fullscreen ? "Exit full screen" : unavailable ? "Fill the window" : "Full screen";

  let body;
  if (link.kind === "embed") {
    body = (
      <div className="stage-player__box" style={{ aspectRatio: EMBED_RATIO }}>
        <iframe
          src={link.src}
          title={`${link.label} player`}
          allow={EMBED_ALLOW}
          allowFullScreen
          referrerPolicy="strict-origin-when-cross-origin"
          sandbox={link.sandboxed ? PAGE_SANDBOX : undefined}
        />
      </div>
    );
  } else if (link.kind === "file" && !fileFailed) {
    body = (
      <video
        className="stage-player__media--file"
        src={link.src}
        controls
        autoPlay
        playsInline
        onError={() => setFileFailed(true)}
      />
    );
  } else {
    body = (
      <div className="stage-player__panel">
        <span className="badge">{link.label}</span>
        <p>{link.kind === "file" ? remoteFileRefusal : NOT_A_WEB_ADDRESS}</p>
      </div>
    );
  }

  return (
    <div ref={rootRef} className={`stage-player${filling ? " stage-player--filling" : ""}`}>
      <div className="stage-player__frame">
        {/* First in the frame, so it stays above whatever the embedded player draws. */}
        <button type="button" className="stage-player__close" title="Back to the deck" aria-label="Back to the deck" onClick={onClose}>
          ✕
        </button>
        {body}
      </div>
      {unavailable && !filling ? (
        <div className="stage-player__status" role="status">
          {fullscreenRefusal}
        </div>
      ) : null}
      {!filling ? (
        <div className="stage-player__bar">
          <span className="stage-player__label">{link.label}</span>
          <span className="spacer" />
          {offersFullscreen ? (
            <button type="button" onClick={onFullscreenButton}>
              {fullscreenLabel}
            </button>
          ) : null}
          <button type="button" onClick={onClose}>
            Back to deck
          </button>
        </div>
      ) : null}
    </div>
  );
}
