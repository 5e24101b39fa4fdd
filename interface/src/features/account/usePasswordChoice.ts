// The state and the submit both password forms share: the three fields, the
// checks before the server is asked, and the busy flag around the request.
import { useState, type FormEvent } from "react";
import { usePresenter } from "../../state/PresenterProvider";
import { passwordChangeProblem, type PasswordChangeWording } from "./passwordChange";

export interface PasswordChoiceOptions {
  wording: PasswordChangeWording;
  /** The failed change as the sentence the form shows. */
  failureText(failure: unknown): string;
  onChanged?(): void;
}

export function usePasswordChoice({ wording, failureText, onChanged }: PasswordChoiceOptions) {
  const { state, changePassword } = usePresenter();
  const user = state.user;
  const owner = { email: user?.email ?? null, name: user?.name ?? null };
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const problem = passwordChangeProblem({ current, next, again }, owner, wording);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await changePassword({ currentPassword: current, newPassword: next });
      onChanged?.();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  return { user, owner, current, setCurrent, next, setNext, again, setAgain, busy, error, submit };
}
