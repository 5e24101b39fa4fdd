// A stand-in for the library shell, still to come: who is signed in, the
// mirror pill, the password change and sign-out.
import { useState } from "react";
import { LOGO_SRC } from "../../components/Brand";
import { Snackbar } from "../../components/Snackbar";
import { SyncPill } from "../../components/SyncPill";
import { usePresenter } from "../../state/PresenterProvider";
import { ChangePasswordDialog } from "../account/ChangePasswordDialog";

export function LibraryShell() {
  const { state, signOut } = usePresenter();
  const [changing, setChanging] = useState(false);
  return (
    <div className="app" data-screen="library">
      <div className="center">
        <div className="panel stack">
          <img className="login__logo" src={LOGO_SRC} alt="Kelvor Studios" />
          <h1>Library</h1>
          <p className="hint">
            {state.user?.name ?? "Signed in"} · {state.manifest ? `${state.manifest.items.length} items` : "no catalogue yet"}
          </p>
          <div className="row">
            <SyncPill />
            <button type="button" className="secondary" onClick={() => setChanging(true)}>
              Change password
            </button>
            <button type="button" className="ghost" onClick={() => void signOut()}>
              Sign out
            </button>
          </div>
        </div>
      </div>
      {changing ? <ChangePasswordDialog onClose={() => setChanging(false)} /> : null}
      <Snackbar />
    </div>
  );
}
