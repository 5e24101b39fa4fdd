// One cell of the browse grid. The picture is the largest thing on the card,
// and state shows only when it is news: outdated, failed, or on its way.
// Each card follows only its own download, cover and queue flag, so one
// download's progress draws one card again.
import { memo } from "react";
import { formatBytes, formatDurationMs, formatPageCount, formatRelative, type ManifestItem } from "@kelvor/shared";
import { Icon } from "../../components/Icon";
import type { DownloadEntry } from "../../state/appState";
import { useAppStore } from "../../state/appStore";
import type { LibraryRow } from "../../state/libraryQueries";
import { presentationPageCount } from "../present/stageProtocol";
import { useCardSlice } from "./cardSlices";

/** The score from which a card shows a score line. */
export const NOTABLE_SCORE = 4;

export const STALE_TOOLTIP =
  "These are older bytes than the studio has. It will still present; the update is already on its way.";

/** Whole percent of an entry; 0 while the total is unknown. */
export function entryPercent(entry: DownloadEntry): number {
  return entry.totalBytes > 0 ? Math.round((entry.bytesDone / entry.totalBytes) * 100) : 0;
}

const onItsWay = (entry: DownloadEntry | undefined) => entry?.phase === "queued" || entry?.phase === "downloading";

/** The corner note: a deck's pages, a video's runtime, nothing for a still. */
export function cornerNote(item: ManifestItem): string | null {
  if (item.kind === "deck") {
    const pages = presentationPageCount(item);
    return pages === null ? null : formatPageCount(pages);
  }
  if (item.kind === "video" && item.runtimeMs > 0) return formatDurationMs(item.runtimeMs);
  return null;
}

// Plain calls rather than components, and single strings as text: a card is
// one of a thousand, and every element it holds is walked at each dispatch.
function flag(row: LibraryRow, entry: DownloadEntry | undefined) {
  if (row.playability === "stale") {
    return (
      <span className="badge overlay" title={STALE_TOOLTIP}>
        Outdated
      </span>
    );
  }
  if (entry?.phase === "failed") {
    return (
      <span className="badge overlay" title={entry.error || "Download failed"}>
        Failed
      </span>
    );
  }
  if (onItsWay(entry)) return <span className="badge overlay">{`${entryPercent(entry!)}%`}</span>;
  return null;
}

// Made once: the same elements in every card.
const PLUS = <Icon name="plus" size={16} />;
const CHECK = <Icon name="check" size={16} />;

export interface MediaCardProps {
  row: LibraryRow;
  onSelect(itemId: string): void;
}

export const MediaCard = memo(function MediaCard({ row, onSelect }: MediaCardProps) {
  const { item } = row;
  const store = useAppStore();
  const { entry, cover, queued } = useCardSlice(item);
  const note = cornerNote(item);
  const { crowdPleaser, dealCloser } = item.tags.signals;
  const showsCrowd = (crowdPleaser ?? 0) >= NOTABLE_SCORE;
  const showsDeal = (dealCloser ?? 0) >= NOTABLE_SCORE;

  return (
    <div className="mcard-wrap" data-card={item.itemId}>
      <button
        type="button"
        className={queued ? "mcard-add queued" : "mcard-add"}
        aria-pressed={queued}
        title={queued ? "Take out of your run of show" : "Add to your run of show"}
        aria-label={queued ? `Remove ${item.title} from your run of show` : `Add ${item.title} to your run of show`}
        onClick={() => store.presenter().togglePlanItem(item.itemId)}
      >
        {queued ? CHECK : PLUS}
      </button>
      <button
        type="button"
        className="mcard"
        title={item.summary || item.title}
        aria-label={item.title}
        onClick={() => onSelect(item.itemId)}
      >
        <div className="mcard__cover">
          {cover ? (
            <img src={cover} alt="" loading="lazy" />
          ) : (
            <div className="thumbfallback">
              <span className="thumbfallback__kind">{item.kind.toUpperCase()}</span>
              <span className="thumbfallback__note">No cover yet</span>
            </div>
          )}
          {note ? <span className="mcard__pill">{note}</span> : null}
          <span className="mcard__flag">{flag(row, entry)}</span>
          {onItsWay(entry) ? (
            <div className="progress overlay-bottom">
              <div style={{ width: `${entryPercent(entry!)}%` }} />
            </div>
          ) : null}
        </div>
        <div className="mcard__row">
          <div className="mcard__text">
            <div className="mcard__title">{item.title}</div>
            <div className="mcard__sub">
              {`v${item.versionNo} · ${formatBytes(item.payloadBytes)}${item.updatedAt ? ` · ${formatRelative(item.updatedAt)}` : ""}`}
            </div>
          </div>
        </div>
        {showsCrowd || showsDeal ? (
          <div className="mcard__meter">
            {showsCrowd ? (
              <span className="mcard__score" title="How reliably this lands with any room">
                {`★ Crowd pleaser ${crowdPleaser}`}
              </span>
            ) : null}
            {showsDeal ? (
              <span className="mcard__score" title="How often this moves a deal forward">
                {`★ Deal closer ${dealCloser}`}
              </span>
            ) : null}
          </div>
        ) : null}
      </button>
    </div>
  );
});
