// The checks both password forms run before they ask the server.
import { passwordRefusal, type PasswordOwner } from "@kelvor/shared";

export interface PasswordChangeWording {
  /** Said when the current password is empty. */
  currentMissing: string;
  /** Names the two fields in the mismatch sentence: "the new one" / "the repeat". */
  mismatch(newLength: number, repeatLength: number): string;
}

export const FIRST_PASSWORD_WORDING: PasswordChangeWording = {
  currentMissing: "Enter the password you just signed in with",
  mismatch: (n, m) => `The two new passwords do not match — ${n} characters in the new one, ${m} in the repeat`,
};

export const CHANGE_PASSWORD_WORDING: PasswordChangeWording = {
  currentMissing: "Enter your current password",
  mismatch: (n, m) =>
    `The two new passwords do not match — ${n} characters in New password, ${m} in New password again`,
};

/**
 * The first reason not to send the change, or null. Both lengths are given on
 * a mismatch because a password field draws every character as a dot: a
 * stray pasted character is invisible, and a zero shows a field never filled.
 */
export function passwordChangeProblem(
  fields: { current: string; next: string; again: string },
  owner: PasswordOwner,
  wording: PasswordChangeWording,
): string | null {
  if (fields.current === "") return wording.currentMissing;
  const refusal = passwordRefusal(fields.next, owner);
  if (refusal) return refusal;
  if (fields.next !== fields.again) return wording.mismatch(fields.next.length, fields.again.length);
  return null;
}
