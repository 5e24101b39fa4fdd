// The navigation rail: the library's views, the run of show and, for a
// studio role, the studio's sections.
import { Icon, type IconName } from "../../components/Icon";

export interface RailEntry {
  id: string;
  label: string;
  icon: IconName;
  count?: number;
}

export interface RailGroup {
  title?: string;
  entries: RailEntry[];
}

export interface NavRailProps {
  groups: readonly RailGroup[];
  activeId: string;
  onSelect(id: string): void;
  open: boolean;
}

export function NavRail({ groups, activeId, onSelect, open }: NavRailProps) {
  return (
    <nav className={open ? "rail" : "rail collapsed"} aria-label="Sections">
      {groups.map((group, g) => (
        <div key={group.title ?? `group-${g}`} className="rail__group">
          {group.title ? <div className="rail__title">{group.title}</div> : null}
          {group.entries.map((entry) => {
            const active = entry.id === activeId;
            return (
              <button
                key={entry.id}
                type="button"
                className={active ? "rail__item active" : "rail__item"}
                aria-current={active ? "page" : undefined}
                title={open ? undefined : entry.label}
                onClick={() => onSelect(entry.id)}
              >
                <Icon name={entry.icon} size={20} />
                <span className="label">{entry.label}</span>
                {typeof entry.count === "number" && entry.count > 0 ? <span className="count">{entry.count}</span> : null}
              </button>
            );
          })}
        </div>
      ))}
    </nav>
  );
}
