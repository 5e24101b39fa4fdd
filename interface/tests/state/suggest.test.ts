import { afterEach, describe, expect, it, vi } from "vitest";
import { emptyBuyerContext, type RunOfShowSuggestion } from "@kelvor/shared";
import { ApiClient } from "../../src/api";
import { initialState, type AppState } from "../../src/state/appState";
import {
  CONSOLE_COULD_NOT_SUGGEST,
  SUGGESTION_FAILED,
  suggestOperations,
} from "../../src/state/operations/suggest";
import { reducer } from "../../src/state/reducer";
import { BASE, deferred, fakeFetch, json, memoryTokens } from "../api/fakes";

const PLAN: RunOfShowSuggestion = {
  slots: [{ itemId: "i1", arc: "hook", reason: "Opens strong" }],
  notes: ["Short meeting"],
  totalSeconds: 60,
  targetSeconds: 1800,
};

function harness() {
  let state: AppState = { ...initialState(), status: "ready", suggestion: PLAN };
  const api = new ApiClient(BASE, memoryTokens({ accessToken: "a", refreshToken: "r" }).store);
  const ops = suggestOperations({
    suggestRunOfShow: (c) => api.suggestRunOfShow(c),
    dispatch: (a) => {
      state = reducer(state, a);
    },
  });
  return {
    ops,
    get state() {
      return state;
    },
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("asking for a suggestion", () => {
  it("sends the meeting as described and holds the answer", async () => {
    const answer = { ...PLAN, slots: [{ itemId: "i2", arc: "proof", reason: "Numbers" }] };
    const net = fakeFetch(() => json(200, answer));
    const h = harness();
    const context = { ...emptyBuyerContext(600), sector: "sports", objections: ["budget" as const, "timeline" as const] };
    await h.ops.suggest(context);
    expect(net.seen.map((r) => `${r.method} ${r.path}`)).toEqual(["POST /api/run-of-shows/suggest"]);
    expect(JSON.parse(net.seen[0]!.body!)).toEqual({ context });
    expect(h.state.suggestion).toEqual(answer);
  });

  it.each([
    { case: "a 503 names the console", reply: () => json(503, { error: "down" }), notice: CONSOLE_COULD_NOT_SUGGEST },
    { case: "a 400 is the fixed sentence", reply: () => json(400, { error: "meetingMinutes" }), notice: SUGGESTION_FAILED },
    {
      case: "slots that are not a list",
      reply: () => json(200, { ...PLAN, slots: "none" }),
      notice: SUGGESTION_FAILED,
    },
    {
      case: "a slot without an item id",
      reply: () => json(200, { ...PLAN, slots: [{ arc: "hook", reason: "x" }] }),
      notice: SUGGESTION_FAILED,
    },
    { case: "notes missing", reply: () => json(200, { ...PLAN, notes: undefined }), notice: SUGGESTION_FAILED },
    { case: "a total that is not a number", reply: () => json(200, { ...PLAN, totalSeconds: "1:00" }), notice: SUGGESTION_FAILED },
    { case: "an answer that is not JSON", reply: () => new Response("<html>", { status: 200 }), notice: SUGGESTION_FAILED },
  ])("keeps the plan shown when $case", async ({ reply, notice }) => {
    fakeFetch(reply);
    const h = harness();
    await h.ops.suggest(emptyBuyerContext(30));
    expect(h.state.suggestion).toBe(PLAN);
    expect(h.state.notice).toBe(notice);
  });

  it("takes reasons and notes only as text", async () => {
    fakeFetch(() =>
      json(200, { ...PLAN, slots: [{ itemId: "i1", arc: "hook", reason: { html: "<b>x</b>" } }], notes: ["ok", 7] }),
    );
    const h = harness();
    await h.ops.suggest(emptyBuyerContext(30));
    expect(h.state.suggestion?.slots[0]?.reason).toBe("");
    expect(h.state.suggestion?.notes).toEqual(["ok"]);
  });

  it("keeps the newer answer when an older one arrives after it", async () => {
    const first = deferred<Response>();
    const second = deferred<Response>();
    const replies = [first, second];
    fakeFetch(() => replies.shift()!.promise);
    const h = harness();
    const older = h.ops.suggest(emptyBuyerContext(30));
    const newer = h.ops.suggest(emptyBuyerContext(45));
    const newPlan = { ...PLAN, targetSeconds: 2700 };
    second.resolve(json(200, newPlan));
    await newer;
    first.resolve(json(200, { ...PLAN, targetSeconds: 1800, notes: ["stale"] }));
    await older;
    expect(h.state.suggestion).toEqual(newPlan);

    // Nor does an older failure speak over the newer answer.
    const late = deferred<Response>();
    const fresh = deferred<Response>();
    replies.push(late, fresh);
    const a = h.ops.suggest(emptyBuyerContext(30));
    const b = h.ops.suggest(emptyBuyerContext(60));
    fresh.resolve(json(200, PLAN));
    await b;
    late.resolve(json(503, {}));
    await a;
    expect(h.state.suggestion).toEqual(PLAN);
    expect(h.state.notice).toBeNull();
  });

  it("clears the suggestion", () => {
    const h = harness();
    h.ops.clearSuggestion();
    expect(h.state.suggestion).toBeNull();
  });
});
