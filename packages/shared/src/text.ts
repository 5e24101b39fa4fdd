// Rules about typed text that both sides apply: whether a text shows anything at all, and
// the accents a facet value folds away. The server has no Unicode tables of its own, so the
// emitter writes what these rules decide, code point by code point, into `schemas/`.

import { foldAccents } from "./vocabularies";

// White space, characters drawn as nothing (zero-width spaces and joiners, the word joiner,
// the Mongolian vowel separator, variation selectors, ...) and marks, which draw only on a
// letter before them. Named one by one as well: the Hangul fillers, and the blank braille
// pattern and the musical null notehead, which draw nothing though no Unicode property says so.
const INVISIBLE = /^[\s\p{M}\p{Default_Ignorable_Code_Point}\u2800\u115f\u1160\u3164\uffa0\u{1d159}]*$/u;

/** True when the text shows nothing: empty, or made only of invisible characters. */
export function isBlankText(text: string): boolean {
  return INVISIBLE.test(text);
}

/** Every code point the rules are written out for: planes 0 to 2 and the tags and selectors of plane 14. */
function* codePoints(): Generator<number> {
  for (let cp = 0; cp <= 0x2ffff; cp++) if (cp < 0xd800 || cp > 0xdfff) yield cp;
  for (let cp = 0xe0000; cp <= 0xe0fff; cp++) yield cp;
}

/** The invisible code points as closed ranges, in order. */
export function invisibleRanges(): [number, number][] {
  const ranges: [number, number][] = [];
  for (const cp of codePoints()) {
    if (!isBlankText(String.fromCodePoint(cp))) continue;
    const last = ranges.at(-1);
    if (last && last[1] === cp - 1) last[1] = cp;
    else ranges.push([cp, cp]);
  }
  return ranges;
}

/**
 * What each character outside ASCII becomes in a facet value once its accents are folded,
 * as far as the slug rule can tell: its ASCII letters and digits, a hyphen for anything else
 * between them, nothing at all for a mark. Characters missing here fold to a hyphen.
 */
export function accentFolds(): { drop: [number, number][]; map: Record<string, string> } {
  const drop: [number, number][] = [];
  const map: Record<string, string> = {};
  for (const cp of codePoints()) {
    if (cp < 0x80) continue;
    const folded = foldAccents(String.fromCodePoint(cp)).replace(/[^A-Za-z0-9]+/g, "-");
    if (folded === "-") continue;
    if (folded === "") {
      const last = drop.at(-1);
      if (last && last[1] === cp - 1) last[1] = cp;
      else drop.push([cp, cp]);
    } else {
      map[cp.toString(16)] = folded;
    }
  }
  return { drop, map };
}
