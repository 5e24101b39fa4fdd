// The signed-in frame: the application bar, the rail and one main area that
// alone scrolls. Its view state (where the rail points, the filters, the
// panel, the meeting description) lives only while it is on screen, so the
// library shown again after presenting or a new sign-in starts afresh.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { emptyBuyerContext, isStudioRole, resolvePlayability, type BuyerContext } from "@kelvor/shared";
import { Icon } from "../../components/Icon";
import { Snackbar } from "../../components/Snackbar";
import { useFocusHandoff } from "../../components/focus";
import { SearchStatus, allShownSentence } from "../../components/SearchStatus";
import { SyncPill } from "../../components/SyncPill";
import { useAppStore } from "../../state/appStore";
import {
  activeFilterChips,
  createLibraryQueries,
  emptyFilters,
  LIBRARY_VIEWS,
  selectPlannedItems,
  type BrowseChip,
  type LibraryFilters,
  type LibraryRow,
  type LibraryView,
} from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { ChangePasswordDialog } from "../account/ChangePasswordDialog";
import { StudioScreen, type StudioSectionId } from "../studio/StudioScreen";
import { AppBar } from "./AppBar";
import { ChipRow } from "./ChipRow";
import { FilterPanel } from "./FilterPanel";
import { GuidedPanel } from "./GuidedPanel";
import { GRID_CHUNK, HomeScreen, searchOutcome, type EmptyReason, type GridPlace } from "./HomeScreen";
import { NavRail, type RailGroup } from "./NavRail";
import { RunOfShowPanel } from "./RunOfShowPanel";
import { UpdateNotice } from "./UpdateNotice";
import { WatchScreen } from "./WatchScreen";

export const STUDIO_SECTIONS: readonly StudioSectionId[] = ["studio:attention", "studio:library", "studio:team"];

const VIEW_LABELS: Readonly<Record<Exclude<LibraryView, "plan">, string>> = {
  all: "All work",
  video: "Video",
  image: "Images",
  deck: "Decks",
};

/** The heading a screen reader finds on the views that draw none of their own. */
const VIEW_HEADINGS: Readonly<Record<LibraryView, string>> = { ...VIEW_LABELS, plan: "Run of show" };

const NO_ROWS: readonly LibraryRow[] = [];
const NO_CHIPS: readonly BrowseChip[] = [];

const isLibraryView = (id: string): id is LibraryView => (LIBRARY_VIEWS as readonly string[]).includes(id);
const isStudioSection = (id: string): id is StudioSectionId => (STUDIO_SECTIONS as readonly string[]).includes(id);

export function LibraryShell() {
  const { state, signOut } = usePresenter();
  const store = useAppStore();
  const [railPosition, setRailPosition] = useState<string>("all");
  const [railOpen, setRailOpen] = useState(true);
  const [filters, setFilters] = useState<LibraryFilters>(emptyFilters);
  const [panelOpen, setPanelOpen] = useState(false);
  const [buyer, setBuyer] = useState<BuyerContext>(() => emptyBuyerContext(30));
  const [accountOpen, setAccountOpen] = useState(false);
  const [queries] = useState(createLibraryQueries);
  const mainRef = useRef<HTMLElement>(null);
  // The rep's place in the grid now on screen; another view or other filters
  // make another grid, which starts from its top.
  const gridPlace = useRef<{ grid: string; place: GridPlace }>({ grid: "", place: { drawn: GRID_CHUNK, scrollTop: 0 } });

  const { manifest, user } = state;
  const studio = user !== null && isStudioRole(user.role);
  const view = isLibraryView(railPosition) ? railPosition : null;
  const browsing = view !== null && view !== "plan";

  const rows = browsing ? queries.rows(state, view, filters) : NO_ROWS;
  const chips = browsing ? queries.chips(state, view, filters) : NO_CHIPS;
  const selected = state.selectedItemId && manifest ? manifest.items.find((i) => i.itemId === state.selectedItemId) : undefined;

  const plannedCount = selectPlannedItems(state).length;
  const groups = useMemo<RailGroup[]>(() => {
    const items = manifest?.items ?? [];
    const ofKind = (kind: string) => items.filter((i) => i.kind === kind).length;
    const out: RailGroup[] = [
      {
        title: "Browse",
        entries: [
          { id: "all", label: "All work", icon: "home", count: items.length },
          { id: "video", label: "Video", icon: "play", count: ofKind("video") },
          { id: "image", label: "Images", icon: "image", count: ofKind("image") },
          { id: "deck", label: "Decks", icon: "deck", count: ofKind("deck") },
        ],
      },
      // The rows the run of show lists: an entry whose item is not in this
      // catalogue is shown nowhere, so it is counted nowhere either.
      { title: "Plan", entries: [{ id: "plan", label: "Run of show", icon: "list", count: plannedCount }] },
    ];
    if (studio) {
      out.push({
        title: "Studio",
        entries: [
          { id: "studio:attention", label: "Needs attention", icon: "alert" },
          { id: "studio:library", label: "Catalogue", icon: "list" },
          { id: "studio:team", label: "Team", icon: "user" },
        ],
      });
    }
    return out;
  }, [manifest, plannedCount, studio]);

  const chooseRail = useCallback(
    (id: string) => {
      store.presenter().selectItem(null);
      setPanelOpen(false);
      setRailPosition(id);
    },
    [store],
  );
  const openItem = useCallback(
    (itemId: string) => {
      // From the grid (not from a related item on an item page): remember where it was.
      if (store.getState().selectedItemId === null) gridPlace.current.place.scrollTop = mainRef.current?.scrollTop ?? 0;
      store.presenter().selectItem(itemId);
    },
    [store],
  );

  // Focus follows the screen: the library opening (after signing in or after
  // presenting) puts it on the screen's heading, and coming back from an item
  // page puts it on the card that opened it.
  const backTo = useRef<string | null>(null);
  useEffect(() => {
    mainRef.current?.querySelector<HTMLElement>("h1")?.focus();
  }, []);
  const selectedId = selected?.itemId ?? null;
  useEffect(() => {
    const itemId = backTo.current;
    if (selectedId !== null || itemId === null) return;
    backTo.current = null;
    const cards = mainRef.current?.querySelectorAll<HTMLElement>(".mcard-wrap") ?? [];
    [...cards].find((card) => card.dataset.card === itemId)?.querySelector<HTMLElement>(".mcard")?.focus();
  }, [selectedId]);
  const backToLibrary = useCallback(() => {
    backTo.current = state.selectedItemId;
    store.presenter().selectItem(null);
  }, [state.selectedItemId, store]);
  const pickChip = useCallback((chip: BrowseChip) => {
    setFilters(chip.next);
    setPanelOpen(false);
  }, []);
  const clearEverything = useCallback(() => {
    setFilters(emptyFilters());
    setPanelOpen(false);
  }, []);
  const changeFilters = useCallback((patch: Partial<LibraryFilters>) => setFilters((f) => ({ ...f, ...patch })), []);
  // Typing a search anywhere brings the rep to the grid it narrows: the
  // current browse view, or All work from the run of show and the studio,
  // leaving an open item as choosing a rail entry does.
  const setQuery = useCallback(
    (q: string) => {
      setFilters((f) => ({ ...f, q }));
      if (q === "") return;
      if (store.getState().selectedItemId !== null) store.presenter().selectItem(null);
      setRailPosition((at) => (isLibraryView(at) && at !== "plan" ? at : "all"));
    },
    [store],
  );

  const filterLabels = useMemo(() => activeFilterChips(filters).map((c) => c.label), [filters]);
  const emptyReason: EmptyReason =
    manifest && manifest.items.length === 0 ? "catalogue-empty" : filterLabels.length > 0 ? "filtered-out" : "view-empty";
  const viewLabel = view !== null && view !== "plan" ? VIEW_LABELS[view] : "this view";

  const trailing = useMemo(
    () => (
      <>
        {rows.length > 0 ? (
          <button
            type="button"
            className="chip ghostchip"
            title="Add everything shown to your run of show"
            onClick={() => store.presenter().addManyToPlan(rows.map((r) => r.item.itemId))}
          >
            <span className="fwplus">＋</span> Add {rows.length}
          </button>
        ) : null}
        <button
          type="button"
          className={panelOpen ? "chip active" : "chip"}
          aria-pressed={panelOpen}
          aria-expanded={panelOpen}
          title="Service line, region, who is in the room"
          onClick={() => setPanelOpen((o) => !o)}
        >
          <Icon name="filter" size={16} />
          More
        </button>
      </>
    ),
    [rows, panelOpen, store],
  );

  // The same elements while the user is the same, so a keystroke in the
  // search does not draw the mirror chip and the update notice again.
  const name = user?.name ?? "unknown";
  const email = user?.email ?? "";
  const actions = useMemo(
    () => (
      <>
        <SyncPill />
        <UpdateNotice />
        <button type="button" className="appbar__user" title={`${email} — your account`} onClick={() => setAccountOpen(true)}>
          <Icon name="user" size={16} />
          <span>{name}</span>
        </button>
        <button type="button" className="iconbtn subtle" title="Sign out" aria-label="Sign out" onClick={() => void signOut()}>
          <Icon name="signout" size={20} />
        </button>
      </>
    ),
    [name, email, signOut],
  );
  const toggleRail = useCallback(() => setRailOpen((o) => !o), []);

  const grid = browsing ? JSON.stringify([view, filters]) : "";
  if (grid !== gridPlace.current.grid) gridPlace.current = { grid, place: { drawn: GRID_CHUNK, scrollTop: 0 } };
  const place = gridPlace.current.place;
  const showsGrid = browsing && !selected;
  // What a search or a filter found is announced ("filtered-out" is set whenever one applies to a
  // catalogue that has items, whether or not anything matched), and so is taking it away.
  const searchNow = showsGrid ? (emptyReason === "filtered-out" ? grid : "") : null;
  // Clearing the filters, or turning off the chip the focus was on, takes that control away:
  // the focus goes to the view's heading.
  const viewHeading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(viewHeading, grid);
  // Back from an item: the grid is drawn as far as it was, then scrolled to where it was.
  useLayoutEffect(() => {
    if (showsGrid && mainRef.current && place.scrollTop > 0) mainRef.current.scrollTop = place.scrollTop;
  }, [showsGrid, place]);

  let main;
  // The studio's screens and the item page carry their own first-level heading.
  let heading: string | null = null;
  if (isStudioSection(railPosition) && studio) {
    main = <StudioScreen section={railPosition} />;
  } else if (view === "plan") {
    heading = VIEW_HEADINGS.plan;
    main = (
      <div className="stack">
        <RunOfShowPanel />
        <GuidedPanel context={buyer} onContextChange={setBuyer} />
      </div>
    );
  } else if (selected && manifest) {
    // From the whole catalogue: narrowing the filters never closes an open item.
    const row: LibraryRow = { item: selected, playability: resolvePlayability(selected, state.local) };
    main = (
      <WatchScreen
        row={row}
        related={queries.related(state, selected.itemId)}
        onBack={backToLibrary}
        onOpen={openItem}
      />
    );
  } else {
    heading = VIEW_HEADINGS[view ?? "all"];
    main = (
      <>
        {browsing ? (
          <ChipRow
            chips={chips}
            onPick={pickChip}
            trailing={trailing}
          />
        ) : null}
        {panelOpen ? (
          <FilterPanel
            filters={filters}
            view={view ?? "all"}
            onChange={changeFilters}
            onClose={() => setPanelOpen(false)}
          />
        ) : null}
        <HomeScreen
          rows={rows}
          emptyReason={emptyReason}
          viewLabel={viewLabel}
          filterLabels={filterLabels}
          onClearSearch={clearEverything}
          onSelect={openItem}
          place={place}
        />
      </>
    );
  }

  return (
    <div className="app" data-screen="library">
      <AppBar query={filters.q} onQuery={setQuery} railOpen={railOpen} onToggleRail={toggleRail}>
        {actions}
      </AppBar>
      <div className="shell">
        <NavRail groups={groups} activeId={railPosition} onSelect={chooseRail} open={railOpen} />
        <main ref={mainRef} className="main">
          {heading !== null ? (
            <h1 ref={viewHeading} className="visually-hidden" tabIndex={-1}>
              {heading}
            </h1>
          ) : null}
          {main}
        </main>
      </div>
      <SearchStatus search={searchNow} found={searchOutcome(rows.length)} all={allShownSentence(rows.length)} />
      <Snackbar />
      {accountOpen ? <ChangePasswordDialog onClose={() => setAccountOpen(false)} /> : null}
    </div>
  );
}
