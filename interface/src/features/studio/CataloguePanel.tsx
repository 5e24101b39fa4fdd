// The studio's catalogue: covers in a grid, the way reps see the library, five chips and a
// search. A card opens the item editor in its place; "Add an item" names a new one and opens it.
import { useCallback, useEffect, useRef, useState } from "react";
import { ITEM_STATUS_LABELS, formatRelative, type ItemStatus } from "@kelvor/shared";
import { useFocusHandoff } from "../../components/focus";
import { SearchStatus, allShownSentence, matchSentence } from "../../components/SearchStatus";
import { messageOf } from "../../lib/failure";
import { useAppSelector } from "../../state/appStore";
import { usePresenter } from "../../state/PresenterProvider";
import { revealFocusedChip } from "../library/ChipRow";
import { studioApi, type StudioItem } from "./api";
import { FILTERS, countLine, coverFor, shownRows, type CatalogueFilter } from "./catalogue";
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
  const [rows, setRows] = useState<StudioItem[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<CatalogueFilter>("all");
  const [search, setSearch] = useState("");
  const [opened, setOpened] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  // Each load carries a number and only the newest lands: a quick second chip, or a reload
  // right after the editor closes, never has an older list (the removed one, say) shown
  // under the newer chip.
  const latest = useRef(0);
  // Closing the editor takes its way back off the screen: the focus comes to the heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(heading, opened);

  const load = useCallback(
    async (view: CatalogueFilter, clear: boolean) => {
      const ticket = ++latest.current;
      if (clear) setRows(null);
      try {
        const answer = await studioApi.items(api, { archived: view === "removed" });
        if (ticket !== latest.current) return;
        setRows(answer.items);
        setTotal(answer.total);
        setError(null);
      } catch (e) {
        if (ticket === latest.current) setError(messageOf(e, "Could not load the catalogue"));
      }
    },
    [api],
  );

  useEffect(() => {
    void load(filter, true);
  }, [load, filter]);

  useEffect(
    () => () => {
      latest.current += 1;
    },
    [],
  );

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
          void load(filter, false);
        }}
      />
    );
  }

  const shown = rows ? shownRows(rows, filter, search) : [];
  const query = search.trim();
  return (
    <div className="stack studio-catalogue" data-section="studio:library">
      <header className="pagehead">
        <div>
          <h1 ref={heading} tabIndex={-1}>
            Catalogue
          </h1>
          <p className="hint">{countLine(total, rows ? rows.length : null, shown.length, filter)}</p>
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
                  if (f.id === filter) void load(f.id, true);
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
        <div className="mediagrid studio-catalogue__grid">
          {shown.map((row) => (
            <CatalogueCard key={row.id} row={row} cover={coverFor(row, thumbnails)} onOpen={setOpened} />
          ))}
        </div>
      )}

      <SearchStatus
        search={rows === null ? null : query === "" ? "" : JSON.stringify([filter, query])}
        found={shown.length === 0 ? NOTHING_MATCHES : matchSentence(shown.length)}
        all={allShownSentence(shown.length)}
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
