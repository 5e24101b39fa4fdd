// Stand-ins for the presenting screen and the stage page, still to come. The
// app root reaches each through its real place in the switch, so each
// replaces its stand-in one for one.
export function StageWindow() {
  return <div className="stage" data-screen="stage" />;
}

export function PresenterScreen() {
  return <div className="present-root" data-screen="presenting" />;
}
