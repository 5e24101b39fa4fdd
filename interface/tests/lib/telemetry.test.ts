import { describe, expect, it, vi } from "vitest";
import type { PresentationEvent } from "@kelvor/shared";
import { MAX_QUEUED, TelemetryQueue, type TelemetrySink } from "../../src/lib/telemetry";

const T0 = Date.parse("2025-05-01T09:00:00.000Z");
const iso = (ms: number) => new Date(T0 + ms).toISOString();

/** A showing of `itemId` starting `at` seconds in and lasting `dwellMs`. */
function showing(itemId: string, at = 0, dwellMs = 2_000) {
  return {
    itemId,
    versionId: `${itemId}-v1`,
    runOfShowId: null,
    startedAt: iso(at * 1000),
    endedAt: iso(at * 1000 + dwellMs),
  };
}

/** A sink whose every delivery waits for the test to answer it. */
function handSink() {
  const calls: { events: PresentationEvent[]; answer: (accepted: boolean) => void }[] = [];
  const sink: TelemetrySink = {
    recordEvents: (events) =>
      new Promise<boolean>((resolve) => {
        calls.push({ events: events.slice(), answer: resolve });
      }),
  };
  return { sink, calls };
}

async function settle() {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

const ids = (events: readonly PresentationEvent[]) => events.map((e) => e.itemId);

describe("recording", () => {
  it.each([
    ["1,499 ms", 1_499, false],
    ["1,500 ms", 1_500, true],
    ["an end before the start", -5_000, false],
  ])("a showing of %s is queued: %s", (_, dwell, queued) => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    const s = showing("i1");
    s.endedAt = iso(dwell);
    expect(q.record(s)).toBe(queued);
    expect(q.snapshot()).toEqual({
      pending: queued
        ? [{ deviceId: "", itemId: "i1", versionId: "i1-v1", runOfShowId: null, startedAt: s.startedAt, endedAt: s.endedAt, dwellMs: dwell, repRating: null }]
        : [],
      droppedCount: 0,
    });
  });

  it("unparsable times count as no dwell and are not queued", () => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    expect(q.record({ ...showing("i1"), endedAt: "garbage" })).toBe(false);
    expect(q.size).toBe(0);
  });

  it("the 501st event pushes out the oldest and counts it", () => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    for (let i = 0; i < MAX_QUEUED + 1; i += 1) q.record(showing(`i${i}`, i));
    const snap = q.snapshot();
    expect(snap.pending).toHaveLength(500);
    expect(snap.pending[0]!.itemId).toBe("i1");
    expect(snap.pending[499]!.itemId).toBe("i500");
    expect(snap.droppedCount).toBe(1);
  });

  it("rating marks only the newest pending showing of the item", () => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    q.record(showing("i1", 0));
    q.record(showing("i2", 10));
    q.record(showing("i1", 20));
    q.rate("i1", 1);
    q.rate("i1", -1);
    q.rate("nope", 1);
    expect(q.snapshot().pending.map((e) => [e.itemId, e.repRating])).toEqual([
      ["i1", null],
      ["i2", null],
      ["i1", -1],
    ]);
  });
});

describe("flushing", () => {
  it("an empty queue makes no request", async () => {
    const sink = { recordEvents: vi.fn(async () => true) };
    await new TelemetryQueue(sink).flush();
    expect(sink.recordEvents).not.toHaveBeenCalled();
  });

  it("120 events go out as 50, 50 and 20; a refused second batch leaves 70, oldest first", async () => {
    const { sink, calls } = handSink();
    const q = new TelemetryQueue(sink);
    for (let i = 0; i < 120; i += 1) q.record(showing(`i${i}`, i));

    const first = q.flush();
    await settle();
    calls[0]!.answer(true);
    await settle();
    expect(calls).toHaveLength(2);
    calls[1]!.answer(false);
    await first;

    expect(calls.map((c) => c.events.length)).toEqual([50, 50]);
    expect(ids(q.snapshot().pending)).toEqual(Array.from({ length: 70 }, (_, i) => `i${i + 50}`));

    const second = q.flush();
    await settle();
    expect(ids(calls[2]!.events)).toEqual(ids(calls[1]!.events));
    calls[2]!.answer(true);
    await settle();
    calls[3]!.answer(true);
    await second;
    expect(calls.map((c) => c.events.length)).toEqual([50, 50, 50, 20]);
    expect(q.size).toBe(0);
  });

  it("a flush asked for during another sends nothing twice, and what was recorded meanwhile stays", async () => {
    const { sink, calls } = handSink();
    const q = new TelemetryQueue(sink);
    q.record(showing("a", 0));
    q.record(showing("b", 10));

    const first = q.flush();
    const second = q.flush();
    await settle();
    expect(calls).toHaveLength(1);
    q.record(showing("c", 20));
    q.rate("a", 1);
    calls[0]!.answer(true);
    await settle();

    // Only the new showing and the rating made in flight are left; the running
    // flush carries on with them.
    expect(calls).toHaveLength(2);
    expect(calls[1]!.events.map((e) => [e.itemId, e.repRating])).toEqual([
      ["a", 1],
      ["c", null],
    ]);
    calls[1]!.answer(false);
    await Promise.all([first, second]);
    expect(ids(q.snapshot().pending)).toEqual(["a", "c"]);
  });

  it("events pushed out by the cap during a flush do not make it remove others", async () => {
    const { sink, calls } = handSink();
    const q = new TelemetryQueue(sink);
    for (let i = 0; i < MAX_QUEUED; i += 1) q.record(showing(`old${i}`, i));
    const flushing = q.flush();
    await settle();
    // 30 new showings push the 30 oldest (all in the batch in flight) out.
    for (let i = 0; i < 30; i += 1) q.record(showing(`new${i}`, 1000 + i));
    calls[0]!.answer(true);
    await settle();
    calls[1]!.answer(false);
    await flushing;
    const pending = ids(q.snapshot().pending);
    expect(pending).toHaveLength(MAX_QUEUED - 50 + 30);
    expect(pending[0]).toBe("old50");
    expect(pending.at(-1)).toBe("new29");
    expect(q.snapshot().droppedCount).toBe(30);
  });

  it("a sink that throws counts as not accepted and never reaches the caller", async () => {
    const q = new TelemetryQueue({ recordEvents: () => Promise.reject(new Error("boom")) });
    q.record(showing("a"));
    await expect(q.flush()).resolves.toBeUndefined();
    expect(q.size).toBe(1);
  });
});

describe("snapshot and restore", () => {
  it("keeps the newest 500 of 600 and the stored dropped count", () => {
    const source = new TelemetryQueue({ recordEvents: async () => true });
    const pending: PresentationEvent[] = [];
    for (let i = 0; i < 600; i += 1) {
      pending.push({ deviceId: "", itemId: `i${i}`, versionId: null, runOfShowId: null, startedAt: iso(0), endedAt: iso(2000), dwellMs: 2000, repRating: null });
    }
    source.restore({ pending, droppedCount: 7 });
    const snap = source.snapshot();
    expect(snap.pending).toHaveLength(500);
    expect(snap.pending[0]!.itemId).toBe("i100");
    expect(snap.droppedCount).toBe(7);
  });

  it("a snapshot is a copy: later recording does not change it", () => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    q.record(showing("a"));
    const snap = q.snapshot();
    q.rate("a", 1);
    q.record(showing("b", 10));
    expect(snap.pending.map((e) => [e.itemId, e.repRating])).toEqual([["a", null]]);
  });

  it("round-trips through JSON and leaves out entries the server would refuse", async () => {
    const q = new TelemetryQueue({ recordEvents: async () => true });
    q.record(showing("a"));
    q.rate("a", -1);
    const good = JSON.parse(JSON.stringify(q.snapshot())) as { pending: unknown[]; droppedCount: number };
    const restored = new TelemetryQueue({ recordEvents: async () => true });
    restored.restore({
      pending: [...good.pending, { itemId: "" }, null, { ...(good.pending[0] as object), repRating: 3 }, { ...(good.pending[0] as object), dwellMs: -1 }],
      droppedCount: good.droppedCount,
    });
    expect(restored.snapshot()).toEqual(q.snapshot());

    for (const damaged of [null, undefined, { pending: "x", droppedCount: -2 }]) {
      const r = new TelemetryQueue({ recordEvents: async () => true });
      r.restore(damaged);
      expect(r.snapshot()).toEqual({ pending: [], droppedCount: 0 });
    }
  });
});

describe("change notices for the owner's persistence", () => {
  it("fire after a recording, a rating that changed something and an accepted batch, and not otherwise", async () => {
    let accept = false;
    const q = new TelemetryQueue({ recordEvents: async () => accept });
    const changed = vi.fn();
    const stop = q.subscribe(changed);

    q.record({ ...showing("short"), endedAt: showing("short").startedAt });
    expect(changed).toHaveBeenCalledTimes(0);
    q.record(showing("a"));
    expect(changed).toHaveBeenCalledTimes(1);
    q.rate("a", 1);
    q.rate("a", 1);
    q.rate("zz", 1);
    expect(changed).toHaveBeenCalledTimes(2);
    await q.flush();
    expect(changed).toHaveBeenCalledTimes(2);
    accept = true;
    await q.flush();
    expect(changed).toHaveBeenCalledTimes(3);

    stop();
    q.record(showing("b"));
    expect(changed).toHaveBeenCalledTimes(3);
  });
});
