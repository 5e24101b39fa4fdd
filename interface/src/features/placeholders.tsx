// Stand-ins for the screens that are still to come (presenting and the stage page). The app root reaches each through
// its real place in the switch, so each replaces its stand-in one for one.

export function StageWindow() {
  return <div className="stage" data-screen="stage" />;
}

export function PresenterScreen() {
  return <div className="present-root" data-screen="presenting" />;
}
