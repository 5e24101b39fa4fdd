// The password policy's checklist, from the same rules the server refuses with.
import { passwordChecks, type PasswordOwner } from "@kelvor/shared";

export interface PasswordRulesProps {
  value: string;
  /** Whose password it is; their name and address may not be in it. */
  owner?: PasswordOwner | null;
  hint?: string;
}

export function PasswordRules({ value, owner, hint }: PasswordRulesProps) {
  const checks = passwordChecks(value, owner ?? {});
  return (
    <>
      <ul className="field__checks">
        {checks.map((check) => (
          <li key={check.id} className={check.met ? "met" : undefined}>
            {check.label}
          </li>
        ))}
      </ul>
      {hint ? <div className="hint">{hint}</div> : null}
    </>
  );
}

/** What the repeat field says about itself against the new password. */
export function matchReadout(newPassword: string, repeat: string): string {
  if (repeat === "") return "The same characters again.";
  if (repeat === newPassword) return "Both fields match.";
  return `Not the same yet: ${repeat.length} characters here, ${newPassword.length} above.`;
}

export function MatchReadout({ newPassword, repeat }: { newPassword: string; repeat: string }) {
  return (
    <div className="hint" aria-live="polite">
      {matchReadout(newPassword, repeat)}
    </div>
  );
}
