// The guided suggestion: the server scores the catalogue for a described
// meeting and answers an ordered plan, which lives in the state until the rep
// clears it or a newer one replaces it. Failures become one notice; nothing
// is thrown to the screen.
import type { BuyerContext, RunOfShowSuggestion } from "@kelvor/shared";
import { ApiError } from "../../api";
import type { Action } from "../appState";

export const SUGGESTION_FAILED = "Could not build a suggestion";
export const CONSOLE_COULD_NOT_SUGGEST =
  "The console could not build a suggestion. You can still browse the library and present.";

export interface SuggestDeps {
  suggestRunOfShow(context: BuyerContext): Promise<RunOfShowSuggestion>;
  dispatch(action: Action): void;
}

export interface SuggestOperations {
  /** Asks the server; settles when done and never fails towards its caller. */
  suggest(context: BuyerContext): Promise<void>;
  clearSuggestion(): void;
}

/** The notice a failed request leaves. */
export function suggestionFailure(e: unknown): string {
  if (e instanceof ApiError && e.status >= 500) return CONSOLE_COULD_NOT_SUGGEST;
  if (e instanceof Error) return e.message || SUGGESTION_FAILED;
  return SUGGESTION_FAILED;
}

export function suggestOperations({ suggestRunOfShow, dispatch }: SuggestDeps): SuggestOperations {
  // Each request takes the next number; only the newest may settle the
  // state, so a slow answer to an earlier description never replaces the plan
  // the rep asked for last (nor raises a notice about a question no longer asked).
  let latest = 0;

  return {
    suggest: async (context) => {
      const mine = ++latest;
      try {
        const suggestion = await suggestRunOfShow(context);
        if (mine !== latest) return;
        dispatch({ type: "suggestion", suggestion });
      } catch (e) {
        if (mine !== latest) return;
        dispatch({ type: "notice", notice: suggestionFailure(e) });
      }
    },
    clearSuggestion: () => dispatch({ type: "suggestion", suggestion: null }),
  };
}
