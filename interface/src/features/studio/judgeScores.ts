// The judge dialog's two scores, and how a judgement made on one read meets someone else's
// made since: a score counts as judged here only when it differs from the value read.
import type { StudioItemDetail } from "./api";

export const SCORES = [
  { key: "crowdPleaser", label: "Crowd pleaser" },
  { key: "dealCloser", label: "Deal closer" },
] as const;

export type ScoreKey = (typeof SCORES)[number]["key"];
export type Scores = Record<ScoreKey, number | null>;

function scoreOf(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 5 ? value : null;
}

export function scoresOf(item: StudioItemDetail): Scores {
  const signals = item.tags?.signals;
  return { crowdPleaser: scoreOf(signals?.crowdPleaser), dealCloser: scoreOf(signals?.dealCloser) };
}

/**
 * The scores to show after someone else's judgement came in: each score judged here (differing
 * from `read`) keeps its value, every other takes `theirs`. `bothSet` says, for each score both
 * changed to different values, whose is on screen.
 */
export function rejudge(read: Scores, mine: Scores, theirs: Scores): { scores: Scores; bothSet: string[] } {
  const scores = { ...theirs };
  const bothSet: string[] = [];
  for (const { key, label } of SCORES) {
    if (mine[key] === read[key]) continue;
    scores[key] = mine[key];
    if (theirs[key] !== read[key] && theirs[key] !== mine[key]) {
      const they = theirs[key] === null ? "they cleared it" : `they set ${theirs[key]}`;
      bothSet.push(`${label}: ${they}; yours, ${mine[key] ?? "not judged"}, is on screen.`);
    }
  }
  return { scores, bothSet };
}

/** Whether any score on screen differs from the value read: something judged here to save. */
export function judged(read: Scores, shown: Scores): boolean {
  return SCORES.some(({ key }) => shown[key] !== read[key]);
}
