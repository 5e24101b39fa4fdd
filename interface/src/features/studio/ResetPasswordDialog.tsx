// A new temporary password for somebody who cannot get in. It starts filled with a generated
// one, shown in clear because it is meant to be read aloud; it lives only in this dialog's
// state (never logged, never stored, no autofill) and goes when the dialog closes.
import { useId, useRef, useState, type KeyboardEvent } from "react";
import { ROLE_LABELS, passwordRefusal } from "@kelvor/shared";
import { ApiError } from "../../api/ApiError";
import { Dialog } from "../../components/Dialog";
import { RefusableButton } from "../../components/focus";
import { PasswordInput } from "../account/PasswordInput";
import { PasswordRules } from "../account/PasswordRules";
import { studioApi, type StudioUser } from "./api";
import { usePresenter } from "../../state/PresenterProvider";
import { generatePassword, resetSentence } from "./team";

export interface ResetPasswordDialogProps {
  person: StudioUser;
  onClose(): void;
  onDone(sentence: string): void;
}

export function ResetPasswordDialog({ person, onClose, onDone }: ResetPasswordDialogProps) {
  const { api } = usePresenter();
  const titleId = useId();
  const fieldId = useId();
  const field = useRef<HTMLInputElement | null>(null);
  const [password, setPassword] = useState(() => generatePassword());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const owner = { email: person.email, name: person.name };
  const refusal = passwordRefusal(password, owner);

  // Set at once, unlike `busy`: a second submit in the same moment (Enter, then the form's own
  // submission) finds the request already running.
  const sending = useRef(false);

  const submit = async () => {
    if (sending.current) return;
    if (refusal) {
      setError(refusal);
      return;
    }
    sending.current = true;
    setBusy(true);
    setError(null);
    try {
      const answer = await studioApi.resetPassword(api, person.id, password);
      onDone(resetSentence(person.name, answer.devicesSignedOut));
    } catch (failure) {
      setError(failure instanceof ApiError ? failure.message : "Could not reset that password");
      sending.current = false;
      setBusy(false);
    }
  };

  // Enter in the field submits here, whatever the submit button says, so a refusal of the
  // policy shows in the banner.
  const submitOnEnter = (e: KeyboardEvent<HTMLFormElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing || !(e.target instanceof HTMLInputElement)) return;
    e.preventDefault();
    void submit();
  };

  return (
    <Dialog labelledBy={titleId} className="resetpassword" onClose={onClose} initialFocus={field}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        onKeyDown={submitOnEnter}
        noValidate
        autoComplete="off"
      >
        <div className="modal__head">
          <div className="label">Reset a password</div>
          <h2 id={titleId}>{person.name}</h2>
          <div className="hint">
            {person.email} · {ROLE_LABELS[person.role] ?? person.role}
          </div>
        </div>
        {error ? (
          <div className="error-banner" role="alert">
            {error}
          </div>
        ) : null}
        <div className="field">
          <label htmlFor={fieldId}>New password</label>
          <div className="row resetpassword__field">
            <PasswordInput
              id={fieldId}
              value={password}
              onChange={setPassword}
              autoComplete="off"
              initiallyShown
              readOnly={busy}
              inputRef={field}
            />
            <RefusableButton
              className="secondary"
              title="Replace it with another generated one"
              refusing={busy}
              onClick={() => setPassword(generatePassword())}
            >
              Another
            </RefusableButton>
          </div>
          <PasswordRules
            value={password}
            owner={owner}
            hint="Give them this one — the app asks them to choose their own the first time they sign in."
          />
        </div>
        <div className="modal__foot">
          <div className="hint">Every device they are signed in on is signed out.</div>
          <RefusableButton className="secondary" onClick={onClose} refusing={busy}>
            Cancel
          </RefusableButton>
          <RefusableButton type="submit" refusing={busy || refusal !== null}>
            {busy ? "Setting…" : "Set password"}
          </RefusableButton>
        </div>
      </form>
    </Dialog>
  );
}
