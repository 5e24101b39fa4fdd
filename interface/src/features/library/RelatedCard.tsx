// A small card of the related column beside an opened item.
import { formatBytes } from "@kelvor/shared";
import { thumbnailKey } from "../../lib/covers";
import { useAppSelector } from "../../state/appStore";
import type { LibraryRow } from "../../state/libraryQueries";

export function RelatedCard({ row, onSelect }: { row: LibraryRow; onSelect(itemId: string): void }) {
  const { item } = row;
  const key = thumbnailKey(item);
  const cover = useAppSelector((s) => s.thumbnails[key]);
  return (
    <button type="button" className="wcard" title={item.summary || item.title} onClick={() => onSelect(item.itemId)}>
      <div className="wcard__cover">
        {cover ? (
          <img src={cover} alt="" loading="lazy" />
        ) : (
          <div className="thumbfallback">
            <span className="thumbfallback__kind">{item.kind.toUpperCase()}</span>
          </div>
        )}
      </div>
      <div>
        <div className="wcard__title">{item.title}</div>
        <div className="wcard__sub">{row.playability === "stale" ? "Outdated" : formatBytes(item.payloadBytes)}</div>
      </div>
    </button>
  );
}
