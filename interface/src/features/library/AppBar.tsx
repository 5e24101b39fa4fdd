// The application bar: the rail's toggle, the brand, the search and the
// action slot. Cmd+K or Ctrl+K anywhere in the window goes to the search.
import { useEffect, useRef, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { LOGO_SRC } from "../../components/Brand";

export const SEARCH_LABEL = "Search the portfolio";

export interface AppBarProps {
  query: string;
  onQuery(value: string): void;
  railOpen: boolean;
  onToggleRail(): void;
  children?: ReactNode;
}

/** Whether a key press is the search shortcut (the letter in either case). */
export function isSearchShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "k";
}

export function AppBar({ query, onQuery, railOpen, onToggleRail, children }: AppBarProps) {
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    // Captured at the window, so a field or a select that handles keys itself cannot swallow it.
    const onKey = (e: KeyboardEvent) => {
      if (!isSearchShortcut(e)) return;
      e.preventDefault();
      search.current?.focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <header className="appbar">
      <div className="appbar__brand">
        <button
          type="button"
          className="iconbtn subtle"
          title={railOpen ? "Hide the menu" : "Show the menu"}
          aria-label={railOpen ? "Hide the menu" : "Show the menu"}
          aria-expanded={railOpen}
          onClick={onToggleRail}
        >
          <Icon name="menu" size={20} />
        </button>
        <img className="appbar__logo" src={LOGO_SRC} alt="Kelvor Studios" />
        <span className="appbar__scope">Portfolio</span>
      </div>
      <div className="appbar__center">
        <form
          className="search"
          role="search"
          // The search narrows as it is typed and its status says the outcome: Enter has
          // nothing more to do, and the focus stays where the rep types.
          onSubmit={(e) => e.preventDefault()}
        >
          <input
            ref={search}
            type="search"
            placeholder={SEARCH_LABEL}
            aria-label={SEARCH_LABEL}
            value={query}
            onChange={(e) => onQuery(e.target.value)}
          />
          {query !== "" ? (
            <button
              type="button"
              title="Clear search"
              aria-label="Clear search"
              onClick={() => {
                onQuery("");
                search.current?.focus();
              }}
            >
              <Icon name="close" size={18} />
            </button>
          ) : (
            <button type="button" title="Search" tabIndex={-1} aria-hidden="true" inert>
              <Icon name="search" size={18} />
            </button>
          )}
        </form>
      </div>
      <div className="appbar__actions">{children}</div>
    </header>
  );
}
