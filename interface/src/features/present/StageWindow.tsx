// The page of the stage window: what the main window puts on stage, on black.
import { useEffect } from "react";
import { exposeForAutomation } from "../../state/automation";
import { usePresenter } from "../../state/PresenterProvider";
import { useStageHold } from "./useStageHold";

export function StageWindow() {
  const { platform } = usePresenter();
  const { state, holdRef } = useStageHold(platform);
  useEffect(() => {
    if (!__KELVOR_AUTOMATION__) return undefined;
    return exposeForAutomation({ stageHeld: () => holdRef.current.state });
  }, [holdRef]);
  return <div className="stage" data-screen="stage" data-blank={state.blank ? "true" : "false"} />;
}
