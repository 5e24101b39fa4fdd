// The stage window's side of the stage protocol: it takes every state that
// arrives (rule 2), asks for the current one once it listens, and tells the
// shell that its page has mounted.
import { useEffect, useRef, useState } from "react";
import type { Platform, StageState } from "../../platform/types";
import { emptyStageHold, stageTakes, type StageHold } from "./stageProtocol";

export interface StageHoldHandle {
  /** What the stage shows now. */
  state: StageState;
  /** The hold as key handlers must read it: the latest, not the last rendered. */
  holdRef: { current: StageHold };
}

export function useStageHold(platform: Platform): StageHoldHandle {
  const [hold, setHold] = useState(emptyStageHold);
  const holdRef = useRef(hold);
  useEffect(() => {
    // Subscribed before asking, so the answer cannot pass the page by.
    const off = platform.onStageState((incoming) => {
      const next = stageTakes(holdRef.current, incoming);
      holdRef.current = next;
      setHold(next);
    });
    void platform.requestStageState().catch(() => undefined);
    void platform.stageMounted().catch(() => undefined);
    return off;
  }, [platform]);
  return { state: hold.state, holdRef };
}
