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
          <button
            type="button"
            aria-label="Dismiss"
            title="Dismiss"
            onClick={(e) => {
              // The message takes itself away: the focus goes on.
              focusPast(e.currentTarget);
              dismissError();
            }}
          >
            ✕
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className="snack">
          <span>{notice}</span>
          <button
            type="button"
            aria-label="Dismiss"
            title="Dismiss"
            onClick={(e) => {
              focusPast(e.currentTarget);
              dismissNotice();
            }}
          >
            ✕
          </button>
        </div>
      ) : null}
    </div>
  );
}
