// The password change, open to every role from the library.
import { useId, useState, type FormEvent } from "react";
import { ROLE_LABELS } from "@kelvor/shared";
import { ApiError } from "../../api";
import { Dialog } from "../../components/Dialog";
import { usePresenter } from "../../state/PresenterProvider";
import { CHANGE_PASSWORD_WORDING, passwordChangeProblem } from "./passwordChange";
import { PasswordInput } from "./PasswordInput";
import { MatchReadout, PasswordRules } from "./PasswordRules";

export function ChangePasswordDialog({ onClose }: { onClose(): void }) {
  const { state, changePassword } = usePresenter();
  const user = state.user;
  const owner = { email: user?.email ?? null, name: user?.name ?? null };
  const titleId = useId();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The old password is asked for although the request is authenticated: a
  // token can be left on a desk, knowing the password is what a borrowed
  // laptop cannot supply.
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const problem = passwordChangeProblem({ current, next, again }, owner, CHANGE_PASSWORD_WORDING);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await changePassword({ currentPassword: current, newPassword: next });
      onClose();
    } catch (failure) {
      setError(failure instanceof ApiError ? failure.message : "Could not change your password");
      setBusy(false);
    }
  };

  const who = user ? `${user.name} · ${ROLE_LABELS[user.role] ?? user.role}` : "Signed in";
  return (
    <Dialog labelledBy={titleId} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <div className="modal__head">
          <div className="label">Your account</div>
          <h2 id={titleId}>Change your password</h2>
          <div className="hint">{who}</div>
        </div>
        {error ? (
          <div className="error-banner" role="alert">
            {error}
          </div>
        ) : null}
        <div className="field">
          <label htmlFor="current-password">Current password</label>
          <PasswordInput
            id="current-password"
            value={current}
            onChange={setCurrent}
            autoComplete="current-password"
            autoFocus
            disabled={busy}
          />
        </div>
        <div className="field">
          <label htmlFor="new-password">New password</label>
          <PasswordInput id="new-password" value={next} onChange={setNext} autoComplete="new-password" disabled={busy} />
          <PasswordRules value={next} owner={owner} />
        </div>
        <div className="field">
          <label htmlFor="confirm-password">New password again</label>
          <PasswordInput
            id="confirm-password"
            value={again}
            onChange={setAgain}
            autoComplete="new-password"
            disabled={busy}
          />
          <MatchReadout newPassword={next} repeat={again} />
        </div>
        <div className="modal__foot">
          <div className="hint">Any other device you are signed in on is signed out.</div>
          <button type="button" className="secondary" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="submit" disabled={busy}>
            {busy ? "Changing…" : "Change password"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
