// The long tail of filters under the chip row. Its counts are taken inside
// the rail's view, each facet counted with its own choice lifted, so every
// count is one a click can deliver; it can only narrow what the view shows.
import { useMemo } from "react";
import {
  AUDIENCE_FITS,
  FACET_KEYS,
  FACET_LABELS,
  humanize,
  isAdminRole,
  isFacetOptionPickable,
  type AudienceFit,
  type FacetKey,
  type FacetOption,
} from "@kelvor/shared";
import { usePresenter } from "../../state/PresenterProvider";
import {
  catalogueFacetCounts,
  emptyFilters,
  facetPanelRows,
  selectFacetOptions,
  type LibraryFilters,
  type LibraryView,
} from "../../state/libraryQueries";
import { FacetAdder } from "./FacetAdder";
import { focusPast } from "../../components/focus";

/** Which filter a facet's chips set. */
export const FACET_FILTER: Readonly<Record<FacetKey, "sector" | "serviceLine" | "region">> = {
  sectors: "sector",
  serviceLines: "serviceLine",
  regions: "region",
};

const FLOORS = [3, 4, 5] as const;

export interface FilterPanelProps {
  filters: LibraryFilters;
  view: LibraryView;
  onChange(patch: Partial<LibraryFilters>): void;
  onClose(): void;
}

function floorValue(v: string): number | null {
  return v === "" ? null : Number(v);
}

export function FilterPanel({ filters, view, onChange, onClose }: FilterPanelProps) {
  const { state, removeFacetValue } = usePresenter();
  const admin = state.user ? isAdminRole(state.user.role) : false;
  const { manifest, local, addedFacets } = state;

  const sections = useMemo(() => {
    const s = { ...state, manifest, local, addedFacets };
    return FACET_KEYS.map((facet) => ({
      facet,
      options: selectFacetOptions(s, facet, facetPanelRows(s, view, filters, facet)),
      catalogueCarries: catalogueFacetCounts(s, facet).size > 0,
    }));
    // Only these parts of the state are read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [manifest, local, addedFacets, view, filters]);

  return (
    <section className="card filterpanel" aria-label="More filters">
      <div className="filterpanel__grid">
        <label className="field">
          <span className="label">Who is in the room</span>
          <select
            value={filters.audience ?? ""}
            onChange={(e) => onChange({ audience: e.target.value === "" ? null : (e.target.value as AudienceFit) })}
          >
            <option value="">Anyone</option>
            {AUDIENCE_FITS.map((fit) => (
              <option key={fit} value={fit}>
                {humanize(fit)}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="label">Crowd pleaser at least</span>
          <select
            value={filters.minCrowdPleaser ?? ""}
            onChange={(e) => onChange({ minCrowdPleaser: floorValue(e.target.value) })}
          >
            <option value="">Any</option>
            {FLOORS.map((n) => (
              <option key={n} value={n}>{`${n} / 5`}</option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="label">Deal closer at least</span>
          <select value={filters.minDealCloser ?? ""} onChange={(e) => onChange({ minDealCloser: floorValue(e.target.value) })}>
            <option value="">Any</option>
            {FLOORS.map((n) => (
              <option key={n} value={n}>{`${n} / 5`}</option>
            ))}
          </select>
        </label>
      </div>

      {sections.map(({ facet, options, catalogueCarries }) => (
        <FacetSection
          key={facet}
          facet={facet}
          options={options}
          chosen={filters[FACET_FILTER[facet]]}
          catalogueCarries={catalogueCarries}
          admin={admin}
          onPick={(value) => onChange({ [FACET_FILTER[facet]]: value })}
          onRemove={(value) => void removeFacetValue(facet, value)}
        />
      ))}

      <div className="filterpanel__foot">
        <button type="button" className="btn ghost" onClick={() => onChange({ ...emptyFilters(), q: filters.q })}>
          Reset these
        </button>
        <button type="button" className="btn secondary" onClick={onClose}>
          Done
        </button>
      </div>
    </section>
  );
}

interface FacetSectionProps {
  facet: FacetKey;
  options: readonly FacetOption[];
  chosen: string | null;
  catalogueCarries: boolean;
  admin: boolean;
  onPick(value: string | null): void;
  onRemove(value: string): void;
}

function FacetSection({ facet, options, chosen, catalogueCarries, admin, onPick, onRemove }: FacetSectionProps) {
  const name = FACET_LABELS[facet];
  const aName = `a ${name.toLowerCase()}`;
  const nothingCounts = options.every((o) => o.count === 0);
  return (
    <section className="facet" aria-label={name}>
      <h2 className="label">{name}</h2>
      <div className="chips">
        {options.map((option) => {
          const active = chosen === option.value;
          const pickable = isFacetOptionPickable(option, active);
          const words = humanize(option.value);
          const chip = (
            <button
              type="button"
              className={active ? "chip active" : "chip"}
              aria-pressed={active}
              disabled={!pickable}
              title={
                !pickable
                  ? "Nothing in the catalogue is tagged with this yet"
                  : option.added
                    ? "Added by this workspace"
                    : undefined
              }
              onClick={() => onPick(active ? null : option.value)}
            >
              {words}
              <span className="count">{option.count}</span>
            </button>
          );
          if (!(admin && option.added)) return <span key={option.value}>{chip}</span>;
          return (
            <span key={option.value} className="chipgroup">
              {chip}
              <button
                type="button"
                className="chipgroup__remove"
                title={`Remove \u201c${words}\u201d from the filter values`}
                aria-label={`Remove ${words}`}
                onClick={(e) => {
                  // The value and its two buttons leave: the focus goes on to the next control.
                  focusPast(e.currentTarget.parentElement);
                  onRemove(option.value);
                }}
              >
                ×
              </button>
            </span>
          );
        })}
        {admin ? <FacetAdder facet={facet} /> : null}
      </div>
      {nothingCounts ? (
        <p className="hint">
          {catalogueCarries
            ? `Nothing in this view carries ${aName}. Clear a filter to see the ones that do.`
            : `Nothing in the catalogue is tagged with ${aName} yet. Add one here, then tag items with it in Studio · Catalogue.`}
        </p>
      ) : null}
    </section>
  );
}
