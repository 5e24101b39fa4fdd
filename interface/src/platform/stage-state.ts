import type { StageState } from "./types";

/** A new blank stage state, on deck page 1: what a stage shows before anything arrives. */
export function emptyStageState(): StageState {
  return {
    blank: true,
    kind: null,
    itemId: null,
    title: null,
    url: null,
    mime: null,
    pageCount: null,
    deckPage: 1,
    cueInMs: null,
    cueOutMs: null,
    stale: false,
  };
}
