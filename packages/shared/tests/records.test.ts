import { describe, expect, it } from "vitest";
import {
  ITEM_STATUS_LABELS,
  NO_MEASUREMENTS,
  emptyBuyerContext,
  emptyLocalState,
  pickThumbnailArtifact,
  type ArtifactRole,
} from "../src/records";

const a = (id: string, role: ArtifactRole) => ({ id, role });

describe("records", () => {
  it("name item states with the only labels shown for them", () => {
    expect(ITEM_STATUS_LABELS).toEqual({ draft: "Draft", published: "Live", superseded: "Superseded", archived: "Removed" });
  });

  it("pick a thumbnail over a poster listed before it, else the first poster, else none", () => {
    expect(pickThumbnailArtifact([a("s", "source"), a("p", "poster"), a("t1", "thumbnail"), a("t2", "thumbnail")])?.id).toBe("t1");
    expect(pickThumbnailArtifact([a("s", "source"), a("p1", "poster"), a("p2", "poster")])?.id).toBe("p1");
    expect(pickThumbnailArtifact([a("s", "source"), a("x", "proxy")])).toBeNull();
    expect(pickThumbnailArtifact([])).toBeNull();
  });

  it("start from empty records", () => {
    expect(emptyBuyerContext()).toEqual({
      sector: null,
      serviceLine: null,
      region: null,
      audience: null,
      projectStage: null,
      budgetBand: null,
      objections: [],
      meetingMinutes: 30,
    });
    expect(emptyBuyerContext(45).meetingMinutes).toBe(45);
    expect(emptyLocalState()).toEqual({
      catalogContentHash: null,
      catalogRevision: 0,
      versions: {},
      pinned: [],
      lastSyncAt: null,
    });
    // Fresh containers each time: callers build on them.
    expect(emptyLocalState().versions).not.toBe(emptyLocalState().versions);
    expect(emptyBuyerContext().objections).not.toBe(emptyBuyerContext().objections);
    expect(NO_MEASUREMENTS).toEqual({ durationMs: null, width: null, height: null, pageCount: null });
    expect(Object.isFrozen(NO_MEASUREMENTS)).toBe(true);
  });
});
