// The workspace's own facet values: loaded when a sign-in becomes ready, and
// added or removed by administrators. Three surfaces offer them (the filter
// panel, the item editor, the guided panel), so they live in the state and
// all three offer the same list. Every outcome of a change is told through
// the notice slot; nothing here raises.
import { FACET_VALUE_MAX_LENGTH, foldAccents, humanize, type FacetKey } from "@kelvor/shared";
import type { FacetApi } from "../../api/facets";
import type { Action, AppState } from "../appState";

export interface FacetOperationsDeps {
  facets: FacetApi;
  dispatch(action: Action): void;
  /** The state as it is now (read after each await). */
  current(): AppState;
}

export interface FacetOperations {
  /** Reads the workspace's values; any failure is silent and the values held stay. */
  loadFacets(): Promise<void>;
  addFacetValue(facet: FacetKey, value: string): Promise<void>;
  removeFacetValue(facet: FacetKey, value: string): Promise<void>;
}

export const FACET_VALUE_TOO_LONG = `That value is too long: a filter value has at most ${FACET_VALUE_MAX_LENGTH} letters, digits and dashes.`;

/** The length of the value the server would store for `text`: its runs of letters and digits joined by single dashes. */
function storedLength(text: string): number {
  return text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-+|-+$/g, "").length;
}

/** An error object's message; anything else (a rejected string included) reads as the fallback. */
function failureText(e: unknown, fallback: string): string {
  return e instanceof Error && e.message !== "" ? e.message : fallback;
}

export function facetOperations({ facets, dispatch, current }: FacetOperationsDeps): FacetOperations {
  const signedInAs = () => {
    const s = current();
    return s.status === "ready" ? (s.user?.id ?? "") : null;
  };

  const loadFacets = async (): Promise<void> => {
    const who = signedInAs();
    if (who === null) return;
    try {
      const added = await facets.list();
      // Somebody else signed in meanwhile: these values are not theirs to show.
      if (signedInAs() !== who) return;
      dispatch({ type: "facets", added });
    } catch {
      // The shipped values and the values in use stay usable.
    }
  };

  const notice = (text: string) => dispatch({ type: "notice", notice: text });

  const addFacetValue = async (facet: FacetKey, typed: string): Promise<void> => {
    // The server keeps only ASCII letters and digits: accents are folded
    // here, so "Café" is stored as cafe rather than losing its last letter.
    const value = foldAccents(typed);
    if (storedLength(value) > FACET_VALUE_MAX_LENGTH) {
      notice(FACET_VALUE_TOO_LONG);
      return;
    }
    let result;
    try {
      result = await facets.add(facet, value);
    } catch (e) {
      notice(failureText(e, "Could not add that value"));
      return;
    }
    await loadFacets();
    // The stored slug's words, so the notice shows what will really be compared.
    const words = humanize(result.value);
    notice(result.added ? `Added \u201c${words}\u201d.` : `\u201c${words}\u201d was already there.`);
  };

  const removeFacetValue = async (facet: FacetKey, value: string): Promise<void> => {
    try {
      await facets.remove(facet, value);
    } catch (e) {
      notice(failureText(e, "Could not remove that value"));
      return;
    }
    await loadFacets();
    notice(`Removed \u201c${humanize(value)}\u201d.`);
  };

  return { loadFacets, addFacetValue, removeFacetValue };
}
