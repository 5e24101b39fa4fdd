// A stand-in for the presenting screen, still to come. The app root reaches
// it through its real place in the switch, so it replaces it one for one.

export function PresenterScreen() {
  return <div className="present-root" data-screen="presenting" />;
}
