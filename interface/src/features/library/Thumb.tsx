// A small cover for list rows: the item's picture when the state already
// holds one, else a hatched placeholder with the kind's icon. It never
// fetches anything.
import type { ItemKind, ManifestItem } from "@kelvor/shared";
import { Icon, type IconName } from "../../components/Icon";
import { thumbnailKey } from "../../lib/covers";
import { useAppSelector } from "../../state/appStore";

const KIND_ICON: Readonly<Record<ItemKind, IconName>> = { deck: "deck", image: "image", video: "play" };

export function Thumb({ item, className }: { item?: ManifestItem | null; className?: string }) {
  const key = item ? thumbnailKey(item) : null;
  const cover = useAppSelector((s) => (key === null ? undefined : s.thumbnails[key]));
  return (
    <div className={className ? `thumb ${className}` : "thumb"} aria-hidden="true">
      {cover ? (
        <img src={cover} alt="" loading="lazy" />
      ) : (
        <div className="thumbfallback">
          <Icon name={item ? KIND_ICON[item.kind] : "play"} size={14} />
        </div>
      )}
    </div>
  );
}

export { KIND_ICON };
