// The application's error and notice, in the lower-left corner and out of
// the page's flow so that nothing beneath moves.
import { usePresenter } from "../state/PresenterProvider";
import { focusPast } from "./focus";
import { Icon } from "./Icon";

export function Snackbar() {
  const { state, dismissError, dismissNotice } = usePresenter();
  const { error, notice } = state;
  if (!error && !notice) return null;
  return (
    <div className="snackbar" role="status" aria-live="polite">
      {error ? (
        <div className="snack error">
          <Icon name="alert" size={18} />
          <span>{error}</span>
          <DismissButton dismiss={dismissError} />
        </div>
      ) : null}
      {notice ? (
        <div className="snack">
          <span>{notice}</span>
          <DismissButton dismiss={dismissNotice} />
        </div>
      ) : null}
    </div>
  );
}

/** A message's ✕: the message takes itself away, so the focus goes on past it first. */
function DismissButton({ dismiss }: { dismiss: () => void }) {
  return (
    <button
      type="button"
      aria-label="Dismiss"
      title="Dismiss"
      onClick={(e) => {
        focusPast(e.currentTarget);
        dismiss();
      }}
    >
      ✕
    </button>
  );
}
