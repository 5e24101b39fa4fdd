// An item's own page in the library. When its bytes are on the laptop a
// video plays and an image shows full size right here, so a clip can be
// rehearsed without going on stage; decks show their cover. Beside it, what
// to look at next.
import { useEffect, useRef, useState } from "react";
import {
  formatBytes,
  formatDurationMs,
  formatPageCount,
  formatRelative,
  humanize,
  SIGNAL_FIELDS,
  type ManifestItem,
} from "@kelvor/shared";
import { Icon } from "../../components/Icon";
import { thumbnailKey } from "../../lib/covers";
import type { StoredBlob } from "../../platform/types";
import type { LibraryRow } from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { presentationPageCount } from "../present/stageProtocol";
import { Meter } from "./Meter";
import { RelatedCard } from "./RelatedCard";

/** The scores the item page shows, in this order. */
export const SCORE_KEYS = ["crowdPleaser", "dealCloser", "wowFactor", "technicalDepth"] as const;
export type ScoreKey = (typeof SCORE_KEYS)[number];

export const STALE_NOTICE =
  "The copy on this laptop is an older version. It still presents; the newer one is already on its way.";
export const ARRIVING_NOTICE =
  "Still arriving on this laptop. It will be here in a moment — everything published mirrors itself.";

export interface WatchScreenProps {
  row: LibraryRow;
  related: readonly LibraryRow[];
  onBack(): void;
  onOpen(itemId: string): void;
}

/** The facts line: version, kind, size, pages or runtime, age. */
export function watchFacts(item: ManifestItem, now: number = Date.now()): string {
  const artifact = item.artifacts.find((a) => a.id === item.presentationArtifactId);
  const parts = [`v${item.versionNo}`, humanize(item.kind)];
  if (artifact) parts.push(formatBytes(artifact.sizeBytes));
  if (item.kind === "deck") {
    const pages = presentationPageCount(item);
    parts.push(pages !== null ? formatPageCount(pages) : "deck");
  } else if (item.runtimeMs > 0) {
    parts.push(formatDurationMs(item.runtimeMs));
  }
  if (item.updatedAt) parts.push(`updated ${formatRelative(item.updatedAt, now)}`);
  return parts.join(" · ");
}

/** Names one stored copy: a finished download replaces the record, and the page previews afresh. */
function copyKey(itemId: string, kind: string, blob: StoredBlob | undefined): string {
  return blob ? `${itemId}|${kind}|${blob.versionId}|${blob.artifactId}|${blob.handle}|${blob.verifiedAt}` : `${itemId}|${kind}|`;
}

const SIGNAL_BY_KEY = new Map(SIGNAL_FIELDS.map((f) => [f.key, f]));

type Rating = "up" | "down" | null;

export function WatchScreen({ row, related, onBack, onOpen }: WatchScreenProps) {
  const { state, platform, presentSelection, rate, togglePlanItem } = usePresenter();
  const { item, playability } = row;
  const blob = state.blobs[item.itemId];
  const key = copyKey(item.itemId, item.kind, blob);

  // Both belong to one item and copy: held with the key they were made for,
  // so a change of either never shows the previous one's address or mark.
  const [preview, setPreview] = useState<{ key: string; url: string } | null>(null);
  const [rating, setRating] = useState<{ key: string; value: Rating }>({ key, value: null });
  const url = preview?.key === key ? preview.url : null;
  const highlight = rating.key === key ? rating.value : null;

  useEffect(() => {
    if (!blob || item.kind === "deck") return undefined;
    // An answer that arrives after the page moved on to another item or copy is dropped.
    let current = true;
    platform.resolveUrl(blob).then(
      (address) => {
        if (current) setPreview({ key, url: address });
      },
      () => undefined, // the cover stands in; nothing to report
    );
    return () => {
      current = false;
    };
    // `key` names the item, its kind and its stored copy: the only changes that matter.
  }, [key, platform]);

  // A card opened far down the grid, or a related item opened from the
  // side list, shows its page from the top, and the focus moves to its title
  // (it would otherwise stay on a card or a button that is gone).
  const root = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    root.current?.closest(".main")?.scrollTo?.({ top: 0 });
    heading.current?.focus({ preventScroll: true });
  }, [item.itemId]);

  const thumbs = (value: "up" | "down") => {
    setRating({ key, value: highlight === value ? null : value });
    rate(item.itemId, value === "up" ? 1 : -1);
  };

  const cover = state.thumbnails[thumbnailKey(item)];
  const queued = state.planned.includes(item.itemId);
  const ready = playability === "ready";
  const { signals } = item.tags;
  const scores = SCORE_KEYS.filter((k) => signals[k] !== null && signals[k] !== undefined);

  let player;
  if (url !== null && item.kind === "video") {
    player = <video key={url} src={url} controls playsInline preload="metadata" />;
  } else if (url !== null && item.kind === "image") {
    player = <img src={url} alt={item.title} />;
  } else if (cover) {
    player = <img src={cover} alt="" />;
  } else {
    player = (
      <div className="thumbfallback">
        <span className="thumbfallback__kind">{item.kind.toUpperCase()}</span>
        <span className="thumbfallback__note">{item.kind === "deck" ? "No cover yet" : "Nothing to preview"}</span>
      </div>
    );
  }

  return (
    <div ref={root} className="watch" data-item={item.itemId}>
      <div>
        <button type="button" className="btn ghost watch__back" onClick={onBack}>
          <Icon name="back" size={18} /> Back to the library
        </button>
        <div className="watch__player" data-preview={url !== null ? "live" : "cover"}>
          {player}
        </div>
        <h1 ref={heading} className="watch__title" tabIndex={-1}>
          {item.title}
        </h1>
        <div className="watch__facts">{watchFacts(item)}</div>

        <div className="watch__actions">
          <button
            type="button"
            className="btn"
            disabled={!ready}
            title={ready ? "Open the stage window and show this" : "Still arriving on this laptop"}
            onClick={() => void presentSelection()}
          >
            <Icon name="play" size={16} /> Present
          </button>
          <button
            type="button"
            className={queued ? "btn" : "btn secondary"}
            aria-pressed={queued}
            title={queued ? "Take this out of your run of show" : "Add to your run of show, in the order you are going to show it"}
            onClick={() => togglePlanItem(item.itemId)}
          >
            <Icon name={queued ? "check" : "plus"} size={16} /> {queued ? "Queued" : "Queue"}
          </button>
          <span className="spacer" />
          <button
            type="button"
            className={highlight === "up" ? "iconbtn on" : "iconbtn"}
            aria-pressed={highlight === "up"}
            aria-label="Thumbs up"
            title="This landed well. Feeds future suggestions."
            onClick={() => thumbs("up")}
          >
            <Icon name="thumbUp" size={20} />
          </button>
          <button
            type="button"
            className={highlight === "down" ? "iconbtn on" : "iconbtn"}
            aria-pressed={highlight === "down"}
            aria-label="Thumbs down"
            title="This did not land. Feeds future suggestions."
            onClick={() => thumbs("down")}
          >
            <Icon name="thumbDown" size={20} />
          </button>
        </div>

        {ready ? null : (
          <div className={playability === "stale" ? "notice warn" : "notice info"}>
            {playability === "stale" ? STALE_NOTICE : ARRIVING_NOTICE}
          </div>
        )}

        {item.summary || item.changelog ? (
          <div className="watch__box">
            {item.summary ? <p>{item.summary}</p> : null}
            {item.changelog ? <p className="faint">{`Changed in v${item.versionNo}: ${item.changelog}`}</p> : null}
          </div>
        ) : null}

        {signals.showWhen || signals.avoidWhen ? (
          <div className="watch__section watch__cues">
            {signals.showWhen ? (
              <div className="cue">
                <div className="label">Show it when</div>
                <p>{signals.showWhen}</p>
              </div>
            ) : null}
            {signals.avoidWhen ? (
              <div className="cue avoid">
                <div className="label">Put it away when</div>
                <p>{signals.avoidWhen}</p>
              </div>
            ) : null}
          </div>
        ) : null}

        <section className="watch__section">
          <h2>How it lands</h2>
          <p className="hint">Somebody&apos;s judgement, not a machine score.</p>
          {scores.length === 0 ? (
            <p className="dim">Nobody has judged this one yet, so guided mode cannot use it. It still presents fine.</p>
          ) : (
            <div className="scores">
              {scores.map((k) => {
                const field = SIGNAL_BY_KEY.get(k);
                return <Meter key={k} label={field?.label ?? humanize(k)} help={field?.help ?? ""} value={signals[k] ?? 0} />;
              })}
            </div>
          )}
          {signals.audienceFit.length > 0 || signals.answersObjection.length > 0 ? (
            <div className="chips">
              {signals.audienceFit.map((a) => (
                <span key={`a:${a}`} className="chip static">
                  {humanize(a)}
                </span>
              ))}
              {signals.answersObjection.map((o) => (
                <span key={`o:${o}`} className="chip static">
                  {`Answers: ${humanize(o)}`}
                </span>
              ))}
            </div>
          ) : null}
        </section>
      </div>

      <aside>
        <h2>Keep going</h2>
        {related.length === 0 ? (
          <p className="dim">Nothing else in the catalogue resembles this one yet.</p>
        ) : (
          <div className="wlist">
            {related.map((r) => (
              <RelatedCard key={r.item.itemId} row={r} onSelect={onOpen} />
            ))}
          </div>
        )}
      </aside>
    </div>
  );
}
