// When the telemetry queue is delivered: now, every minute and whenever the
// window is back online while signed in; and at once after a rating.
import type { RepRating } from "../lib/telemetry";
import type { SessionCore } from "./sessionCore";

/** How often the telemetry queue is delivered while signed in. */
export const TELEMETRY_FLUSH_MS = 60_000;

/** Rates an item's newest showing, then delivers without waiting. */
export function rateShowing(core: SessionCore, itemId: string, rating: RepRating): void {
  if (core.isStage) return;
  core.telemetry.rate(itemId, rating);
  void core.telemetry.flush();
}

/** Starts the deliveries; answers the stop. */
export function scheduleTelemetry(core: SessionCore): () => void {
  if (core.isStage) return () => undefined;
  const flush = () => void core.telemetry.flush();
  flush();
  const timer = setInterval(flush, TELEMETRY_FLUSH_MS);
  window.addEventListener("online", flush);
  return () => {
    clearInterval(timer);
    window.removeEventListener("online", flush);
  };
}
