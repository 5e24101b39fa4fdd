// The workspace's own facet values on the catalogue server. Everybody signed
// in reads them; the server lets only administrators add or remove one.
import { emptyAddedFacets, FACET_KEYS, type AddedFacets, type FacetKey } from "@kelvor/shared";
import { isRecord, type ApiClient } from "./client";

export interface FacetAddResult {
  facet: FacetKey;
  /** The slug the server stored. */
  value: string;
  /** False when the value was already there. */
  added: boolean;
}

/** Only lists of text are taken from the answer; anything else reads as no added values. */
function addedFrom(body: unknown): AddedFacets {
  const out = emptyAddedFacets();
  const added = isRecord(body) ? body.added : undefined;
  if (!isRecord(added)) return out;
  for (const facet of FACET_KEYS) {
    const list = added[facet];
    if (Array.isArray(list)) out[facet] = list.filter((v): v is string => typeof v === "string" && v !== "");
  }
  return out;
}

export function facetApi(api: ApiClient) {
  return {
    async list(): Promise<AddedFacets> {
      return addedFrom(await api.getJson("/api/facets", "Could not read the filter values"));
    },

    async add(facet: FacetKey, value: string): Promise<FacetAddResult> {
      const typed = value.trim();
      const body = await api.sendJson("POST", "/api/facets", { facet, value: typed }, "Could not add that value");
      const record = isRecord(body) ? body : {};
      return {
        facet,
        value: typeof record.value === "string" && record.value !== "" ? record.value : typed,
        added: record.added !== false,
      };
    },

    async remove(facet: FacetKey, value: string): Promise<void> {
      await api.sendJson("DELETE", "/api/facets", { facet, value }, "Could not remove that value");
    },
  };
}

export type FacetApi = ReturnType<typeof facetApi>;
