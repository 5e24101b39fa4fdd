// The password change, open to every role from the library.
import { useId } from "react";
import { ROLE_LABELS } from "@kelvor/shared";
import { ApiError } from "../../api";
import { Dialog } from "../../components/Dialog";
import { RefusableButton } from "../../components/focus";
import { CHANGE_PASSWORD_WORDING } from "./passwordChange";
import { PasswordInput } from "./PasswordInput";
import { MatchReadout, PasswordRules } from "./PasswordRules";
import { usePasswordChoice } from "./usePasswordChoice";

export function ChangePasswordDialog({ onClose }: { onClose(): void }) {
  // The old password is asked for although the request is authenticated: a
  // token can be left on a desk, knowing the password is what a borrowed
  // laptop cannot supply.
  const { user, owner, current, setCurrent, next, setNext, again, setAgain, busy, error, submit } =
    usePasswordChoice({
      wording: CHANGE_PASSWORD_WORDING,
      failureText: (failure) => (failure instanceof ApiError ? failure.message : "Could not change your password"),
      onChanged: onClose,
    });
  const titleId = useId();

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
            readOnly={busy}
          />
        </div>
        <div className="field">
          <label htmlFor="new-password">New password</label>
          <PasswordInput id="new-password" value={next} onChange={setNext} autoComplete="new-password" readOnly={busy} />
          <PasswordRules value={next} owner={owner} />
        </div>
        <div className="field">
          <label htmlFor="confirm-password">New password again</label>
          <PasswordInput
            id="confirm-password"
            value={again}
            onChange={setAgain}
            autoComplete="new-password"
            readOnly={busy}
          />
          <MatchReadout newPassword={next} repeat={again} />
        </div>
        <div className="modal__foot">
          <div className="hint">Any other device you are signed in on is signed out.</div>
          <RefusableButton className="secondary" onClick={onClose} refusing={busy}>
            Cancel
          </RefusableButton>
          <RefusableButton type="submit" refusing={busy}>
            {busy ? "Changing…" : "Change password"}
          </RefusableButton>
        </div>
      </form>
    </Dialog>
  );
}
