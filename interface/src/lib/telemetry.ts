import type { PresentationEvent } from "@kelvor/shared";

/** The queue's bound on a laptop that is never online; the oldest events go first. */
export const MAX_QUEUED = 500;
/** Events per delivery request. */
export const FLUSH_BATCH_SIZE = 50;
/** Below this the rep flicked past the item; counting it as shown would pollute the signal. */
export const MIN_DWELL_MS = 1500;

export type RepRating = 1 | -1;

/** The one capability of the server client the queue needs; it answers and never raises. */
export interface TelemetrySink {
  recordEvents(events: readonly PresentationEvent[]): Promise<boolean>;
}

export interface ShowingRecord {
  itemId: string;
  versionId: string | null;
  runOfShowId: string | null;
  startedAt: string;
  endedAt: string;
}

/** The queue as the state document keeps it. */
export interface TelemetrySnapshot {
  pending: PresentationEvent[];
  droppedCount: number;
}

function copyEvent(e: PresentationEvent): PresentationEvent {
  return {
    deviceId: "",
    itemId: e.itemId,
    versionId: e.versionId,
    runOfShowId: e.runOfShowId,
    startedAt: e.startedAt,
    endedAt: e.endedAt,
    dwellMs: e.dwellMs,
    repRating: e.repRating,
  };
}

function textOrNull(v: unknown): v is string | null {
  return v === null || typeof v === "string";
}

/**
 * Whether a stored event can be sent. The server refuses a batch that breaks
 * its rules and the queue re-sends a refused batch first, so one damaged entry
 * in the state document would block every later delivery.
 */
function isSendable(v: unknown): v is PresentationEvent {
  if (typeof v !== "object" || v === null) return false;
  const e = v as Record<string, unknown>;
  return (
    typeof e.itemId === "string" &&
    e.itemId !== "" &&
    textOrNull(e.versionId) &&
    textOrNull(e.runOfShowId) &&
    typeof e.startedAt === "string" &&
    typeof e.endedAt === "string" &&
    typeof e.dwellMs === "number" &&
    Number.isInteger(e.dwellMs) &&
    e.dwellMs >= 0 &&
    (e.repRating === null || e.repRating === 1 || e.repRating === -1)
  );
}

/**
 * Which items were shown, for how long, and how the rep rated them. Events
 * leave the queue only once the server accepted them, and nothing here ever
 * raises: telemetry must never reach the rep, least of all in a meeting.
 */
export class TelemetryQueue {
  private pending: PresentationEvent[] = [];
  private droppedCount = 0;
  private flushing: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly sink: TelemetrySink) {}

  /** Queues one showing; answers whether it was long enough to count. */
  record(showing: ShowingRecord): boolean {
    const span = Date.parse(showing.endedAt) - Date.parse(showing.startedAt);
    const dwellMs = Number.isFinite(span) ? Math.max(0, Math.round(span)) : 0;
    if (dwellMs < MIN_DWELL_MS) return false;
    this.pending.push({
      deviceId: "",
      itemId: showing.itemId,
      versionId: showing.versionId,
      runOfShowId: showing.runOfShowId,
      startedAt: showing.startedAt,
      endedAt: showing.endedAt,
      dwellMs,
      repRating: null,
    });
    const excess = this.pending.length - MAX_QUEUED;
    if (excess > 0) {
      this.pending.splice(0, excess);
      this.droppedCount += excess;
    }
    this.changed();
    return true;
  }

  /** Rates the newest pending showing of the item; nothing when none is pending. */
  rate(itemId: string, rating: RepRating): void {
    for (let i = this.pending.length - 1; i >= 0; i -= 1) {
      const e = this.pending[i]!;
      if (e.itemId !== itemId) continue;
      if (e.repRating === rating) return;
      // A new record rather than an edit: if this event is in a batch on its
      // way to the server, the batch's removal leaves the rated copy queued,
      // and the server updates the rating when it arrives again.
      this.pending[i] = { ...e, repRating: rating };
      this.changed();
      return;
    }
  }

  /**
   * Delivers the queue in batches, oldest first, until it is empty or a batch
   * is not accepted. A flush asked for while one runs joins it, so no batch is
   * sent twice; events recorded meanwhile go out with the running flush's
   * later batches or the next flush.
   */
  flush(): Promise<void> {
    if (!this.flushing) {
      this.flushing = this.deliver().finally(() => {
        this.flushing = null;
      });
    }
    return this.flushing;
  }

  private async deliver(): Promise<void> {
    while (this.pending.length > 0) {
      const batch = this.pending.slice(0, FLUSH_BATCH_SIZE);
      let accepted = false;
      try {
        accepted = await this.sink.recordEvents(batch);
      } catch {
        accepted = false;
      }
      if (!accepted) return;
      // Remove exactly what was sent: events recorded or rated meanwhile stay,
      // and events the cap pushed out are not replaced by others.
      const sent = new Set(batch);
      this.pending = this.pending.filter((e) => !sent.has(e));
      this.changed();
    }
  }

  snapshot(): TelemetrySnapshot {
    return { pending: this.pending.map(copyEvent), droppedCount: this.droppedCount };
  }

  /** Takes the queue from the state document; runs once at start, before any flush. */
  restore(snapshot: { pending?: unknown; droppedCount?: unknown } | null | undefined): void {
    const stored = Array.isArray(snapshot?.pending) ? snapshot.pending : [];
    this.pending = stored.filter(isSendable).slice(-MAX_QUEUED).map(copyEvent);
    const dropped = snapshot?.droppedCount;
    this.droppedCount =
      typeof dropped === "number" && Number.isInteger(dropped) && dropped >= 0 ? dropped : 0;
  }

  /** How many events wait to be delivered. */
  get size(): number {
    return this.pending.length;
  }

  /**
   * Called after the queue changed (a showing recorded, a rating, a batch
   * accepted), so that its owner can write it to disk: a rep presenting
   * offline must not lose what was recorded when the app ends.
   */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) {
      try {
        listener();
      } catch {
        // A failing listener must not break recording.
      }
    }
  }
}
