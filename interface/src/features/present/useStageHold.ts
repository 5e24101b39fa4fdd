// The stage window's side of the stage protocol: it takes every state that
// arrives (rule 2), asks for the current one once it listens, tells the shell
// that its page has mounted, and announces the pages turned in this window.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Platform, StageState } from "../../platform/types";
import { emptyStageHold, stageAnnounces, stageTakes, type StageHold } from "./stageProtocol";

export interface StageHoldHandle {
  /** What the stage shows now. */
  state: StageState;
  /** Whether a state has arrived yet; until one does, `state` is the empty one the page started on. */
  heard: boolean;
  /** The hold as key handlers must read it: the latest, not the last rendered. */
  holdRef: { current: StageHold };
  /**
   * Moves the held deck to `page` and tells the main window, with the page
   * count given; nothing happens when the page is the one held.
   */
  announcePage(page: number, pageCount: number | null): void;
  /** Tells the main window the deck's real page count, on the page held. */
  announceCount(pageCount: number): void;
}

export function useStageHold(platform: Platform): StageHoldHandle {
  const [hold, setHold] = useState(emptyStageHold);
  const [heard, setHeard] = useState(false);
  const holdRef = useRef(hold);
  useEffect(() => {
    // Subscribed before asking, so the answer cannot pass the page by.
    const off = platform.onStageState((incoming) => {
      const next = stageTakes(holdRef.current, incoming);
      holdRef.current = next;
      setHold(next);
      setHeard(true);
    });
    void platform.requestStageState().catch(() => undefined);
    void platform.stageMounted().catch(() => undefined);
    return off;
  }, [platform]);

  const send = useCallback(
    (state: StageState, pageCount: number | null) => {
      // Not awaited, and a failure is not reported: the next turn sends again.
      void platform.broadcastStage({ ...state, pageCount }).catch(() => undefined);
    },
    [platform],
  );

  const announcePage = useCallback(
    (page: number, pageCount: number | null) => {
      const next = stageAnnounces(holdRef.current, page);
      if (!next) return;
      holdRef.current = next;
      setHold(next);
      send(next.state, pageCount);
    },
    [send],
  );

  const announceCount = useCallback(
    (pageCount: number) => {
      const held = holdRef.current.state;
      if (held.blank || held.kind !== "deck" || held.pageCount === pageCount) return;
      send(held, pageCount);
    },
    [send],
  );

  return { state: hold.state, heard, holdRef, announcePage, announceCount };
}
