// The sign-in screen.
import { useState, type FormEvent } from "react";
import { Brand } from "../../components/Brand";
import { focusPast } from "../../components/focus";
import { usePresenter } from "../../state/PresenterProvider";
import { deviceLabel } from "../../state/signIn";
import { PasswordInput } from "./PasswordInput";

const ERROR_ID = "login-error";

export function LoginScreen() {
  const { state, signIn, dismissError, dismissNotice } = usePresenter();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const refusal = state.error ? { "aria-invalid": true, "aria-describedby": ERROR_ID } : {};

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      // Sign-in puts the state to booting, so this form gives way to the
      // loading line; a failure brings back a fresh one with the banner.
      await signIn({ email, password, sessionName: deviceLabel(navigator.userAgent) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="center">
      <div className="panel">
        <Brand caption="Portfolio" />
        {state.error ? (
          // An alert, so a screen reader says why the sign-in failed; the fields point at it.
          <div role="alert">
            <button
              type="button"
              id={ERROR_ID}
              className="banner error"
              onClick={(e) => {
                // The banner takes itself away: the focus goes on to the form.
                focusPast(e.currentTarget);
                dismissError();
              }}
            >
              {state.error}
            </button>
          </div>
        ) : null}
        {state.notice ? (
          <button
            type="button"
            className="banner info"
            onClick={(e) => {
              focusPast(e.currentTarget);
              dismissNotice();
            }}
          >
            {state.notice}
          </button>
        ) : null}
        <form onSubmit={submit}>
          <div className="field">
            <label htmlFor="login-email">Email</label>
            <input
              id="login-email"
              type="email"
              autoComplete="username"
              autoFocus
              required
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              disabled={busy}
              {...refusal}
            />
          </div>
          <div className="field">
            <label htmlFor="login-password">Password</label>
            <PasswordInput
              id="login-password"
              value={password}
              onChange={setPassword}
              autoComplete="current-password"
              required
              readOnly={busy}
              {...refusal}
            />
          </div>
          <button type="submit" className="block" disabled={busy}>
            {busy ? "Signing in…" : "Sign in"}
          </button>
        </form>
      </div>
    </main>
  );
}
