// The one screen between an account on an administrator-set password and
// the rest of the app: the server refuses that account everything else.
import { usePresenter } from "../../state/PresenterProvider";
import { messageOf } from "../../lib/failure";
import { Brand } from "../../components/Brand";
import { RefusableButton } from "../../components/focus";
import { FIRST_PASSWORD_WORDING } from "./passwordChange";
import { PasswordInput } from "./PasswordInput";
import { MatchReadout, PasswordRules } from "./PasswordRules";
import { usePasswordChoice } from "./usePasswordChoice";

export function FirstPasswordScreen() {
  const { signOut } = usePresenter();
  // On success the app root shows the next screen; the provider says how
  // many other devices were signed out.
  const { user, owner, current, setCurrent, next, setNext, again, setAgain, busy, error, submit } =
    usePasswordChoice({
      wording: FIRST_PASSWORD_WORDING,
      failureText: (failure) => messageOf(failure, "Could not change your password"),
    });

  const lead = user?.name ? `${user.name}, an` : "An";
  return (
    <main className="center">
      <div className="panel">
        <Brand caption="Choose your password" />
        <p className="hint">
          {lead} administrator set the password you signed in with, so somebody else knows it. Pick one only
          you know — the rest of the app stays closed until you do.
        </p>
        {error ? (
          <div className="error-banner" role="alert">
            {error}
          </div>
        ) : null}
        <form onSubmit={submit} noValidate>
          <div className="field">
            <label htmlFor="first-password-current">The password you just used</label>
            <PasswordInput
              id="first-password-current"
              value={current}
              onChange={setCurrent}
              autoComplete="current-password"
              autoFocus
              readOnly={busy}
            />
          </div>
          <div className="field">
            <label htmlFor="first-password-new">Your new password</label>
            <PasswordInput
              id="first-password-new"
              value={next}
              onChange={setNext}
              autoComplete="new-password"
              readOnly={busy}
            />
            <PasswordRules value={next} owner={owner} />
          </div>
          <div className="field">
            <label htmlFor="first-password-again">Your new password again</label>
            <PasswordInput
              id="first-password-again"
              value={again}
              onChange={setAgain}
              autoComplete="new-password"
              readOnly={busy}
            />
            <MatchReadout newPassword={next} repeat={again} />
          </div>
          <RefusableButton type="submit" className="block" refusing={busy}>
            {busy ? "Saving…" : "Save and continue"}
          </RefusableButton>
        </form>
        <button
          type="button"
          className="ghost"
          style={{ display: "block", margin: "12px auto 0" }}
          onClick={() => void signOut()}
          disabled={busy}
        >
          Sign in as somebody else
        </button>
      </div>
    </main>
  );
}
