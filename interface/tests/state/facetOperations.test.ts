import { afterEach, describe, expect, it, vi } from "vitest";
import { emptyAddedFacets, facetSlug } from "@kelvor/shared";
import { ApiClient, facetApi } from "../../src/api";
import { initialState, type Action, type AppState } from "../../src/state/appState";
import { facetOperations } from "../../src/state/operations/facets";
import { reducer } from "../../src/state/reducer";
import { BASE, fakeFetch, json, memoryTokens, USER } from "../api/fakes";

function harness(status: AppState["status"] = "ready") {
  let state: AppState = { ...initialState(), status, user: status === "ready" ? { ...USER, role: "admin" } : null };
  const actions: Action[] = [];
  const api = new ApiClient(BASE, memoryTokens({ accessToken: "a", refreshToken: "r" }).store);
  const dispatch = (action: Action) => {
    actions.push(action);
    state = reducer(state, action);
  };
  const ops = facetOperations({ facets: facetApi(api), dispatch, current: () => state });
  return {
    ops,
    actions,
    dispatch,
    get state() {
      return state;
    },
  };
}

const listed = { added: { sectors: ["hospitality-tech"], serviceLines: [], regions: ["north-africa"] } };

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("the workspace's facet values", () => {
  it("adds a typed value, reads the values again and names the stored slug in the notice", async () => {
    const fetch = fakeFetch((req) =>
      req.method === "POST" ? json(200, { facet: "sectors", value: "hospitality-tech", added: true }) : json(200, listed),
    );
    const h = harness();
    await h.ops.addFacetValue("sectors", "  Hospitality   TECH ");
    expect(fetch.seen.map((r) => `${r.method} ${r.path}`)).toEqual(["POST /api/facets", "GET /api/facets"]);
    expect(JSON.parse(fetch.seen[0]!.body!)).toEqual({ facet: "sectors", value: "Hospitality   TECH" });
    expect(h.state.addedFacets).toEqual(listed.added);
    expect(h.state.notice).toBe("Added \u201cHospitality Tech\u201d.");
  });

  it.each([
    ["Ünïcode Café", "Unicode Cafe", "unicode-cafe", "Added \u201cUnicode Cafe\u201d."],
    ["Straße Øresund", "Strasse Oresund", "strasse-oresund", "Added \u201cStrasse Oresund\u201d."],
    ["İstanbul", "Istanbul", "istanbul", "Added \u201cIstanbul\u201d."],
  ])("folds the accents of %s to base letters before the server makes the value", async (typed, sent, stored, notice) => {
    // The server's rule: A-Z lower-cased, every other run of characters a dash.
    const fetch = fakeFetch((req) =>
      req.method === "POST"
        ? json(200, { facet: "sectors", value: facetSlug(JSON.parse(req.body!).value as string), added: true })
        : json(200, listed),
    );
    const h = harness();
    await h.ops.addFacetValue("sectors", typed);
    expect(JSON.parse(fetch.seen[0]!.body!)).toEqual({ facet: "sectors", value: sent });
    expect(facetSlug(sent)).toBe(stored);
    expect(h.state.notice).toBe(notice);
  });

  it("refuses a value longer than the server stores, saying the limit, and sends nothing", async () => {
    const fetch = fakeFetch(() => json(200, listed));
    const h = harness();
    await h.ops.addFacetValue("sectors", "Ünïversity hospitals and teaching clinics of the north");
    expect(fetch.seen).toEqual([]);
    expect(h.state.notice).toBe("That value is too long: a filter value has at most 48 letters, digits and dashes.");
    // 48 stored characters, accents included, still go.
    await h.ops.addFacetValue("sectors", "Éé ".repeat(15) + "abc");
    expect(fetch.seen.map((r) => r.method)).toEqual(["POST", "GET"]);
  });

  it("says a value was already there", async () => {
    fakeFetch((req) =>
      req.method === "POST" ? json(200, { facet: "sectors", value: "hospitality-tech", added: false }) : json(200, listed),
    );
    const h = harness();
    await h.ops.addFacetValue("sectors", "hospitality tech");
    expect(h.state.notice).toBe("\u201cHospitality Tech\u201d was already there.");
  });

  it.each([
    ["the server's reason", () => json(409, { error: "1 item still carries \u201cAR Experiences\u201d. Take it off that item first." }), "1 item still carries \u201cAR Experiences\u201d. Take it off that item first."],
    ["the fallback with the status", () => json(500, {}), "Could not remove that value (500)"],
    ["the web view's own words for a failed connection", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ])("tells a refused removal through the notice: %s, and reads nothing again", async (_what, answer, notice) => {
    const fetch = fakeFetch(answer as () => Response);
    const h = harness();
    await expect(h.ops.removeFacetValue("serviceLines", "ar-experiences")).resolves.toBeUndefined();
    expect(fetch.seen.map((r) => `${r.method} ${r.path}`)).toEqual(["DELETE /api/facets"]);
    expect(h.state.notice).toBe(notice);
    expect(h.state.error).toBeNull();
  });

  it("tells a removal in the value's words", async () => {
    fakeFetch((req) => (req.method === "DELETE" ? json(200, { removed: true }) : json(200, listed)));
    const h = harness();
    await h.ops.removeFacetValue("regions", "gcc-other");
    expect(h.state.notice).toBe("Removed \u201cGCC Other\u201d.");
  });

  it("keeps the values it holds when reading them fails, and says nothing", async () => {
    fakeFetch(() => json(200, listed));
    const h = harness();
    await h.ops.loadFacets();
    expect(h.state.addedFacets).toEqual(listed.added);
    fakeFetch(() => json(503, { error: "down" }));
    await h.ops.loadFacets();
    expect(h.state.addedFacets).toEqual(listed.added);
    expect([h.state.notice, h.state.error]).toEqual([null, null]);
  });

  it("drops values that arrive after the person signed out", async () => {
    let answer!: (r: Response) => void;
    fakeFetch(() => new Promise<Response>((done) => (answer = done)));
    const h = harness();
    const loading = h.ops.loadFacets();
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    h.dispatch({ type: "signed-out" });
    answer(json(200, listed));
    await loading;
    expect(h.state.addedFacets).toEqual(emptyAddedFacets());
    expect(h.actions.map((a) => a.type)).toEqual(["signed-out"]);
  });
});
