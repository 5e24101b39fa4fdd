// What a search found, said once the typing has settled: not once per keystroke. Taking the
// search away says how much is shown again, and a new search is said even when it finds as many
// as the last one, which a live region would keep quiet about since its text would not change.
import { useEffect, useRef, useState } from "react";
import { StatusRegion } from "./StatusRegion";

/** How long the search has to stay as it is before what it found is said. */
export const SEARCH_SETTLE_MS = 600;

/** What a search found, in the words the library and the studio both use. */
export function matchSentence(count: number): string {
  return count === 1 ? "1 item matches." : `${count} items match.`;
}

/** What is said when no search narrows the list any more. */
export function allShownSentence(count: number): string {
  return count === 1 ? "The 1 item is shown." : `All ${count} items shown.`;
}

export interface SearchStatusProps {
  /**
   * The search and filters as one string: a new value is a new search. Empty when none
   * applies; null while no list is on screen (an item open, say), when nothing is said and
   * nothing forgotten.
   */
  search: string | null;
  /** What the search found. */
  found: string;
  /** What is said when the search is taken away. */
  all: string;
}

// A mark alternated at the end of the sentence: the same words for a new search still change
// the region's text, so they are said again. It is drawn nowhere and read as nothing.
const MARK = "\u00a0";

export function SearchStatus({ search, found, all }: SearchStatusProps) {
  const [said, setSaid] = useState({ text: "", marked: false });
  // The search last said: "" once its clearing has been said, or before any search.
  const lastSearch = useRef("");
  const lastText = useRef("");

  const text = search === null ? null : search === "" ? all : found;
  useEffect(() => {
    if (search === null || text === null) return undefined;
    // Nothing to say about a list nobody narrowed, nor about one already said as it is.
    if (search === lastSearch.current && (search === "" || text === lastText.current)) return undefined;
    const timer = setTimeout(() => {
      lastSearch.current = search;
      lastText.current = text;
      setSaid((before) => ({ text, marked: before.text === text ? !before.marked : before.marked }));
    }, SEARCH_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [search, text]);

  return <StatusRegion text={said.marked ? said.text + MARK : said.text} />;
}
