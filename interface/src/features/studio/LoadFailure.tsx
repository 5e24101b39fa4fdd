// A read of a studio screen that failed: what failed, in an alert, and a way to read again. A
// failed re-read keeps what was on screen below it, and the focus where it was; "Try again"
// refuses while a read runs rather than leave, so it keeps the focus too.
import { useRef } from "react";
import { RefusableButton, useFocusHandoff } from "../../components/focus";
import type { Loaded } from "./useLoad";

export interface LoadFailureProps {
  load: Pick<Loaded<unknown>, "error" | "busy" | "reload">;
  /** What the screen below still shows, said after the failure; none on a first read. */
  kept?: string;
}

export function LoadFailure({ load, kept }: LoadFailureProps) {
  // A first read that failed takes the place of the loading line, and the focus it held.
  const again = useRef<HTMLButtonElement>(null);
  useFocusHandoff(again, load.error);
  if (!load.error) return null;
  return (
    <div className="error-banner load-failure">
      <p role="alert">{kept ? `${load.error}. ${kept}` : load.error}</p>
      <RefusableButton ref={again} className="secondary tiny" refusing={load.busy} onClick={() => void load.reload()}>
        {load.busy ? "Trying again…" : "Try again"}
      </RefusableButton>
    </div>
  );
}
