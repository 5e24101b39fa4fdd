// The surface that gets shared into the client's meeting: one item (a video,
// an image or a deck) on black, and nothing else a client should not see.
// For a video the element itself is the one source of truth: what the
// controls show is read back from its events, never guessed.
import { lazy, Suspense, useEffect, useRef, useState, type MouseEvent, type SyntheticEvent } from "react";
import type { StageState } from "../../platform/types";
import { isSilent, playbackRefusal } from "./media";
import { formatClock, progressPercent } from "./scrub";
import { StagePlayer } from "./StagePlayer";

// The PDF engine comes with the first deck, not with the page: a window that
// shows only videos and pictures never loads it.
const DeckViewer = lazy(() => import("./DeckViewer").then((m) => ({ default: m.DeckViewer })));

export const VIDEO_UNREADABLE = "The video could not be read from this laptop.";
export const PICTURE_UNREADABLE = "The picture could not be read from this laptop.";
export const STALE_CHIP = "outdated version on this device";

export interface StageProps {
  stageState: StageState;
  /** The deck page to show, from 1. */
  deckPage: number;
  /** The deck's page count once the viewer has opened it. */
  onDeckPageCount?(count: number): void;
  /** The page on screen changed in the viewer. */
  onDeckPageChange?(page: number): void;
  /** A linked player opened or closed. */
  onPlayerOpenChange?(open: boolean): void;
  /** The element cannot read what is at its address (a sentence), or reads it again (null). */
  onAssetError?(error: string | null): void;
  zoomed: boolean;
  /** The image was clicked. */
  onToggleZoom(): void;
}

interface Playback {
  playing: boolean;
  silent: boolean;
  /** Seconds. */
  position: number;
  /** Seconds; 0 until the element knows the duration. */
  length: number;
}

const STOPPED: Playback = { playing: false, silent: false, position: 0, length: 0 };

const finiteOr0 = (n: number) => (Number.isFinite(n) ? n : 0);

function readPlayback(video: HTMLVideoElement): Playback {
  return {
    playing: !video.paused,
    silent: isSilent(video),
    position: finiteOr0(video.currentTime),
    length: finiteOr0(video.duration),
  };
}

/** Clicks and presses inside the controls are theirs, not the box's play toggle. */
const keepInside = (e: SyntheticEvent) => e.stopPropagation();

export function Stage({
  stageState,
  deckPage,
  onDeckPageCount,
  onDeckPageChange,
  onPlayerOpenChange,
  onAssetError,
  zoomed,
  onToggleZoom,
}: StageProps) {
  const { blank, kind, url, stale } = stageState;
  const drawn = !blank && url !== null && url !== "";
  const videoRef = useRef<HTMLVideoElement | null>(null);
  /** The address of the link playing over the asset. */
  const [linked, setLinked] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [playback, setPlayback] = useState<Playback>(STOPPED);

  // A new address closes the linked player: it belonged to the item before.
  const [shownUrl, setShownUrl] = useState(url);
  if (shownUrl !== url) {
    setShownUrl(url);
    setLinked(null);
  }

  const playerOpenChange = useRef(onPlayerOpenChange);
  playerOpenChange.current = onPlayerOpenChange;
  const toldOpen = useRef(false);
  useEffect(() => {
    const open = linked !== null;
    if (open === toldOpen.current) return;
    toldOpen.current = open;
    playerOpenChange.current?.(open);
  }, [linked]);

  const start = (video: HTMLVideoElement) => {
    let attempt: Promise<void> | undefined;
    try {
      attempt = video.play();
    } catch (e) {
      setRefusal(playbackRefusal(e));
      return;
    }
    // An element whose play() answers nothing has started or will say so by its events.
    void Promise.resolve(attempt).then(
      () => setRefusal(null),
      (e: unknown) => setRefusal(playbackRefusal(e)),
    );
  };

  useEffect(() => {
    setRefusal(null);
    const video = videoRef.current;
    if (kind !== "video" || !video || !drawn) {
      setPlayback(STOPPED);
      return undefined;
    }
    setPlayback({ ...readPlayback(video), position: 0 });
    // HAVE_METADATA: the element knows the video's size and duration.
    if (video.readyState >= 1) {
      start(video);
      return undefined;
    }
    const onMetadata = () => start(video);
    video.addEventListener("loadedmetadata", onMetadata, { once: true });
    return () => video.removeEventListener("loadedmetadata", onMetadata);
    // A blank takes the element away; coming back is a new element to start.
  }, [url, kind, drawn]);

  if (!drawn) return <div className="stage" data-stage="blank" />;
  const src = url ?? "";

  const follow = () => {
    const video = videoRef.current;
    if (video) setPlayback(readPlayback(video));
  };

  const toggle = () => {
    const video = videoRef.current;
    if (!video) return;
    if (video.paused) start(video);
    else video.pause();
  };

  const onBoxClick = kind === "video" ? () => toggle() : undefined;

  const seek = (seconds: number) => {
    const video = videoRef.current;
    if (!video) return;
    try {
      video.currentTime = Math.max(0, seconds);
    } catch {
      // Not seekable yet.
    }
  };

  const flipSound = () => {
    const video = videoRef.current;
    if (!video) return;
    if (isSilent(video)) {
      video.muted = false;
      // A video at volume 0 stays silent unmuted: give it a volume to be heard at.
      if (video.volume === 0) video.volume = 1;
    } else {
      video.muted = true;
    }
  };

  let asset;
  if (kind === "video") {
    asset = (
      <video
        key={src}
        ref={videoRef}
        className="stage__asset"
        src={src}
        playsInline
        preload="auto"
        onError={() => onAssetError?.(VIDEO_UNREADABLE)}
        onLoadedData={() => onAssetError?.(null)}
        onPlay={follow}
        onPause={follow}
        onVolumeChange={follow}
        onTimeUpdate={follow}
        onSeeked={follow}
        onLoadedMetadata={follow}
        onDurationChange={follow}
      />
    );
  } else if (kind === "image") {
    asset = (
      <img
        key={src}
        className={zoomed ? "stage__asset zoomed" : "stage__asset"}
        src={src}
        alt=""
        draggable={false}
        onError={() => onAssetError?.(PICTURE_UNREADABLE)}
        onLoad={() => onAssetError?.(null)}
        onClick={(e: MouseEvent) => {
          e.stopPropagation();
          onToggleZoom();
        }}
      />
    );
  } else if (kind === "deck") {
    asset = (
      <Suspense fallback={null}>
        <DeckViewer
          url={src}
          page={deckPage}
          onLoaded={(count) => onDeckPageCount?.(count)}
          onPageChange={(page) => onDeckPageChange?.(page)}
          onLink={setLinked}
        />
      </Suspense>
    );
  } else {
    asset = null;
  }

  const { playing, silent, position, length } = playback;
  const shownSecond = Math.min(Math.floor(position), Math.floor(length));
  const played = progressPercent(position, length);
  const clock = `${formatClock(position)} / ${formatClock(length)}`;

  return (
    <div className="stage" data-stage={kind ?? ""} onClick={onBoxClick}>
      {asset}
      {stale ? <span className="badge warn stage__stale">{STALE_CHIP}</span> : null}
      {kind === "video" ? (
        <div className="stage-media" onClick={keepInside} onPointerDown={keepInside}>
          {length > 0 ? (
            <div className="stage-scrub">
              <input
                type="range"
                min={0}
                max={length}
                step={1}
                value={shownSecond}
                aria-label="Seek through this video"
                title={`Scrub through this video — ${formatClock(position)} of ${formatClock(length)}`}
                style={{
                  background: `linear-gradient(to right, var(--accent) 0 ${played}%, rgba(255, 255, 255, 0.28) ${played}% 100%)`,
                }}
                onChange={(e) => seek(Number(e.currentTarget.value))}
              />
              <span className="stage-scrub__time">{clock}</span>
            </div>
          ) : null}
          <button type="button" title={playing ? "Pause" : "Play"} aria-label={playing ? "Pause" : "Play"} onClick={toggle}>
            {playing ? "❙❙ Pause" : "▶ Play"}
          </button>
          <button
            type="button"
            title={silent ? "Turn the sound on" : "Mute"}
            aria-label={silent ? "Turn the sound on" : "Mute"}
            aria-pressed={silent ? true : undefined}
            onClick={flipSound}
          >
            {silent ? "Unmute" : "Mute"}
          </button>
        </div>
      ) : null}
      {refusal ? (
        <div className="stage__refusal" role="status">
          {refusal}
        </div>
      ) : null}
      <div className="stage__watermark">Kelvor</div>
      {linked ? <StagePlayer url={linked} onClose={() => setLinked(null)} /> : null}
    </div>
  );
}
