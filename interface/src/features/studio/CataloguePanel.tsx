// The studio's catalogue: covers in a grid, the way reps see the library, five chips and a
// search. The server narrows the whole catalogue for a chip and a search and answers it a page
// at a time, the next page read as the grid's end comes near; the first page is read again every
// few seconds. A card opens the item editor in its place; "Add an item" names a new one and opens it.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { ITEM_STATUS_LABELS, formatRelative, type ItemStatus } from "@kelvor/shared";
import { focusLost, useFocusHandoff } from "../../components/focus";
import { SearchStatus, allShownSentence, matchSentence } from "../../components/SearchStatus";
import { messageOf } from "../../lib/failure";
import { useAppSelector } from "../../state/appStore";
import { usePresenter } from "../../state/PresenterProvider";
import { revealFocusedChip } from "../library/ChipRow";
import { studioApi, type StudioItem } from "./api";
import {
  CATALOGUE_PAGE,
  CATALOGUE_REREAD_MS,
  EMPTY_LIST,
  FILTERS,
  catalogueList,
  countLine,
  coverFor,
  listKey,
  listQuery,
  shownRows,
  type CatalogueFilter,
} from "./catalogue";
import { ItemEditor } from "./ItemEditor";
import { NewItemDialog } from "./NewItemDialog";

const STATUS_TONES: Readonly<Record<ItemStatus, string>> = {
  draft: "muted",
  published: "ok",
  superseded: "info",
  archived: "danger",
};

/** An item's status as a badge; over a cover it takes the overlay style so it reads on any picture. */
export function StatusBadge({ status, overlay = false }: { status: ItemStatus; overlay?: boolean }) {
  const tone = overlay ? "overlay" : (STATUS_TONES[status] ?? "muted");
  return <span className={`badge ${tone}`}>{ITEM_STATUS_LABELS[status] ?? status}</span>;
}

const NOTHING_MATCHES = "No item matches this view.";

export function CataloguePanel() {
  const { api } = usePresenter();
  const thumbnails = useAppSelector((s) => s.thumbnails);
  const [list, dispatch] = useReducer(catalogueList, EMPTY_LIST);
  const [filter, setFilter] = useState<CatalogueFilter>("all");
  const [search, setSearch] = useState("");
  const [opened, setOpened] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  // Each first read carries a number and only the newest lands: a quick second chip, or a
  // search typed on, never has an older list (the removed one, say) shown under the newer
  // chip. The pages after it and the re-reads land only on the list they were asked for.
  const latest = useRef(0);
  const gone = useRef(false);
  const view = useRef({ filter, search });
  view.current = { filter, search };
  const listRef = useRef(list);
  listRef.current = list;
  const loadingMore = useRef(false);
  // Closing the editor takes its way back off the screen: the focus comes to the heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(heading, opened);

  const load = useCallback(
    async (how: "first" | "reread", clear = false) => {
      const { filter: f, search: q } = view.current;
      const key = listKey(f, q);
      const ticket = how === "first" ? ++latest.current : latest.current;
      if (clear) dispatch({ type: "cleared" });
      try {
        const page = await studioApi.items(api, { ...listQuery(f, q), take: CATALOGUE_PAGE });
        if (gone.current || ticket !== latest.current) return;
        dispatch({ type: "read", how, key, page });
      } catch (e) {
        // A re-read is no one's action: it says nothing when it fails, the next one tries again.
        if (how === "first" && !gone.current && ticket === latest.current) {
          dispatch({ type: "failed", error: messageOf(e, "Could not load the catalogue") });
        }
      }
    },
    [api],
  );

  const loadMore = useCallback(async () => {
    const { key, next } = listRef.current;
    if (loadingMore.current || key === null || next === null) return;
    const { filter: f, search: q } = view.current;
    if (key !== listKey(f, q)) return;
    loadingMore.current = true;
    try {
      const page = await studioApi.items(api, { ...listQuery(f, q), take: CATALOGUE_PAGE, after: next });
      if (!gone.current) dispatch({ type: "read", how: "more", key, page });
    } catch (e) {
      if (!gone.current) dispatch({ type: "failed", error: messageOf(e, "Could not load the catalogue") });
    } finally {
      loadingMore.current = false;
    }
  }, [api]);

  // A new chip clears the grid first; a search asks the server, which searches the whole
  // catalogue, while the list on screen stays (narrowed here) until its answer lands.
  const chipShown = useRef<CatalogueFilter | null>(null);
  useEffect(() => {
    const clear = chipShown.current !== filter;
    chipShown.current = filter;
    void load("first", clear);
  }, [load, filter, search]);

  // Another administrator's new item shows without leaving the screen.
  useEffect(() => {
    if (opened !== null) return undefined;
    const timer = setInterval(() => void load("reread"), CATALOGUE_REREAD_MS);
    return () => clearInterval(timer);
  }, [load, opened]);

  // The next page is read as the end of the grid comes near.
  const end = useRef<HTMLDivElement>(null);
  const more = list.next !== null && list.key === listKey(filter, search);
  useEffect(() => {
    const target = end.current;
    if (!more || !target || typeof IntersectionObserver === "undefined") return undefined;
    const watch = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) void loadMore();
    }, { rootMargin: "800px 0px" });
    watch.observe(target);
    return () => watch.disconnect();
  }, [more, loadMore, list.rows]);

  // The last page takes "Show more items" away: a keyboard user who pressed it goes on from the
  // last card, not from the page's body.
  const grid = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!more && focusLost()) grid.current?.querySelector<HTMLElement>(".mcard:last-child")?.focus({ preventScroll: true });
  }, [more]);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const closeDialog = useCallback(() => setAdding(false), []);
  const created = useCallback((id: string) => {
    setAdding(false);
    setOpened(id);
  }, []);

  if (opened !== null) {
    return (
      <ItemEditor
        itemId={opened}
        onClose={() => {
          setOpened(null);
          void load("reread");
        }}
      />
    );
  }

  const { rows, error } = list;
  // Rows read for this very query are the server's answer; others are narrowed here meanwhile.
  const current = list.key === listKey(filter, search);
  const shown = rows === null ? [] : current ? rows : shownRows(rows, filter, search);
  const query = search.trim();
  return (
    <div className="stack studio-catalogue" data-section="studio:library">
      <header className="pagehead">
        <div>
          <h1 ref={heading} tabIndex={-1}>
            Catalogue
          </h1>
          <p className="hint">{countLine(list.total, rows !== null && current ? list.matched : null, filter)}</p>
        </div>
        <button type="button" onClick={() => setAdding(true)}>
          Add an item
        </button>
      </header>

      {error ? (
        <div className="error-banner" role="alert">
          {error}
        </div>
      ) : null}

      <div className="chipbar studio-catalogue__chips">
        <div className="chipbar__row">
          <div className="chipbar__scroll" role="group" aria-label="Which items" onFocus={revealFocusedChip}>
            {FILTERS.map((f) => (
              <button
                key={f.id}
                type="button"
                className={f.id === filter ? "chip active" : "chip"}
                aria-pressed={f.id === filter}
                onClick={() => {
                  // The same chip again reads the list again (after a failed load, say).
                  if (f.id === filter) void load("first", true);
                  else setFilter(f.id);
                }}
              >
                {f.label}
              </button>
            ))}
          </div>
        </div>
      </div>

      <input
        type="search"
        className="studio-catalogue__search"
        value={search}
        placeholder="Search titles and summaries"
        aria-label="Search the catalogue"
        onChange={(e) => setSearch(e.target.value)}
      />

      {rows === null ? (
        <p className="blank-hint">Loading the catalogue…</p>
      ) : shown.length === 0 ? (
        <div className="empty-state">
          <h2>Nothing here</h2>
          <p>
            {filter === "removed" && search.trim() === ""
              ? "Nothing has been taken out of the catalogue. Anything you remove appears here, so it is never gone for good."
              : `${NOTHING_MATCHES} Try another chip, or clear the search.`}
          </p>
        </div>
      ) : (
        <>
          <div ref={grid} className="mediagrid studio-catalogue__grid">
            {shown.map((row) => (
              <CatalogueCard key={row.id} row={row} cover={coverFor(row, thumbnails)} onOpen={setOpened} />
            ))}
          </div>
          {more ? (
            <div ref={end} className="studio-catalogue__more">
              <button type="button" className="secondary" onClick={() => void loadMore()}>
                Show more items
              </button>
            </div>
          ) : null}
        </>
      )}

      <SearchStatus
        search={rows === null || !current ? null : query === "" ? "" : JSON.stringify([filter, query])}
        found={list.matched === 0 ? NOTHING_MATCHES : matchSentence(list.matched)}
        all={allShownSentence(list.matched)}
      />
      {adding ? <NewItemDialog onClose={closeDialog} onCreated={created} /> : null}
    </div>
  );
}

function CatalogueCard({ row, cover, onOpen }: { row: StudioItem; cover: string | null; onOpen(id: string): void }) {
  return (
    // Named by what it shows, the title first: the cover is drawn above the text but comes after it.
    <button type="button" className="mcard" onClick={() => onOpen(row.id)}>
      <div className="mcard__row">
        <div className="mcard__text">
          <div className="mcard__title">{row.title}</div>
          <div className="mcard__sub">{`v${row.versionNo} · ${formatRelative(row.updatedAt)}`}</div>
          <div className="mcard__sub">{row.hasMedia ? row.kind : "No file yet"}</div>
        </div>
      </div>
      <div className="mcard__cover">
        {cover ? (
          <img src={cover} alt="" loading="lazy" />
        ) : (
          <div className="thumbfallback">
            <span className="thumbfallback__kind">{row.kind.toUpperCase()}</span>
            <span className="thumbfallback__note">{row.hasMedia ? "No cover yet" : "No file yet"}</span>
          </div>
        )}
        <span className="mcard__flag">
          <StatusBadge status={row.status} overlay />
        </span>
      </div>
    </button>
  );
}
