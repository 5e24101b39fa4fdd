// The team panel's rules and words: who may change or remove whom (the same rank rules the
// server applies, from the shared package), the add form's checks, the sentences after a
// removal or a reset, and the temporary passwords an administrator reads out to somebody.
import {
  EMAIL_MESSAGE,
  EMAIL_REQUIRED_MESSAGE,
  ROLE_LABELS,
  isEmailAddress,
  mayActOnRole,
  mayRemoveRole,
  passwordRefusal,
  rolesAssignableBy,
  type UserRole,
} from "@kelvor/shared";

/** Who is acting: the signed-in account. */
export interface Actor {
  id: string;
  role: UserRole;
}

/** The person acted on; a `StudioUser` satisfies it. */
export interface Person {
  id: string;
  role: UserRole;
}

/** "super admin", "admin", "operator", "rep". */
export function roleWords(role: UserRole): string {
  return (ROLE_LABELS[role] ?? role).toLowerCase();
}

/** Why the actor may not reset, disable or enable the person; null when they may. */
export function refusalFor(actor: Actor, person: Person): string | null {
  if (actor.id === person.id) return "This is your own account — use the menu beside your name";
  if (!mayActOnRole(actor.role, person.role)) return `Only a role above ${roleWords(person.role)} can change this account`;
  return null;
}

/** Why the actor may not remove the person; null when they may. */
export function removalRefusalFor(actor: Actor, person: Person): string | null {
  if (actor.id === person.id) return "This is your own account";
  if (!mayRemoveRole(actor.role, person.role)) {
    return actor.role === person.role
      ? `You cannot remove another ${roleWords(person.role)}'s account. Only a role above them can.`
      : `You cannot remove the account of ${roleWords(person.role)}. Only a role above them can.`;
  }
  return null;
}

/** The add form's hint after its first sentence: whom this actor may add. */
export function whomYouCanAdd(actor: UserRole): string {
  if (actor === "super_admin") return "As a super admin you can add anyone except another super admin.";
  const roles = rolesAssignableBy(actor).map(roleWords);
  return `You can add ${roles.length > 0 ? roles.join(" or ") : "nobody"}.`;
}

export type PersonField = "name" | "email" | "password" | "role";
export type FieldErrors = Partial<Record<PersonField, string>>;

export interface PersonForm {
  name: string;
  email: string;
  password: string;
}

/** The longest name the server keeps, in characters (not UTF-16 units), as its request rules count. */
export const NAME_MAX = 120;

/** The add form's checks, with the server's own words; empty when the form may be sent. */
export function checkPersonForm(form: PersonForm): FieldErrors {
  const errors: FieldErrors = {};
  const name = form.name.trim();
  const email = form.email.trim();
  if (name === "") errors.name = "A name is required";
  else if ([...name].length > NAME_MAX) errors.name = "That name is too long";
  if (email === "") errors.email = EMAIL_REQUIRED_MESSAGE;
  else if (!isEmailAddress(email)) errors.email = EMAIL_MESSAGE;
  const refusal = passwordRefusal(form.password, { email, name });
  if (refusal) errors.password = refusal;
  return errors;
}

export const ADDED =
  "Added, and the account was created. Tell them the temporary password: the app asks them to choose their own the first time they sign in, so it is worth telling them that too.";

export function removedSentence(name: string, devicesRemoved: number): string {
  const laptops =
    devicesRemoved === 1
      ? `${devicesRemoved} laptop was signed out, so they stop working immediately.`
      : devicesRemoved > 1
        ? `${devicesRemoved} laptops were signed out, so they stop working immediately.`
        : "No laptop was signed in.";
  return `${name} is removed from the workspace. ${laptops} Nothing they made went with them — the catalogue kept it.`;
}

export function resetSentence(name: string, devicesSignedOut: number): string {
  const head =
    devicesSignedOut === 1
      ? `New password set for ${name}. ${devicesSignedOut} device signed out — they sign in again with the password you give them.`
      : devicesSignedOut > 1
        ? `New password set for ${name}. ${devicesSignedOut} devices signed out — they sign in again with the password you give them.`
        : `New password set for ${name}. They need it at their next sign-in.`;
  return `${head} The app will ask them to choose their own password before anything else works.`;
}

/** The removal banner's typed confirmation: the address, whatever its case and surrounding spaces. */
export function removalConfirmed(typed: string, email: string): boolean {
  const t = typed.trim().toLowerCase();
  return t !== "" && t === email.trim().toLowerCase();
}

// Temporary passwords. No look-alikes (0 O 1 l I), so one can be read down a telephone line.
export const LOWER = "abcdefghijkmnpqrstuvwxyz";
export const UPPER = "ABCDEFGHJKLMNPQRSTUVWXYZ";
export const DIGITS = "23456789";
export const SYMBOLS = "!#%?*";
const LETTERS_AND_DIGITS = LOWER + UPPER + DIGITS;

/** One byte from the platform's cryptographically strong source. */
export function randomByte(): number {
  const one = new Uint8Array(1);
  crypto.getRandomValues(one);
  return one[0];
}

/**
 * A whole number below `n` (at most 256), every value equally likely: bytes at or above the
 * largest multiple of `n` are drawn again, since a plain remainder would favour the low values.
 */
export function uniformBelow(n: number, next: () => number): number {
  const limit = 256 - (256 % n);
  for (;;) {
    const byte = next();
    if (byte < limit) return byte % n;
  }
}

/**
 * A temporary password: one lower-case letter, one capital, one digit and one symbol, eleven
 * more letters and digits, shuffled, written in three groups of five ("abcde-fghij-klmno").
 */
export function generatePassword(next: () => number = randomByte): string {
  const draw = (pool: string) => pool[uniformBelow(pool.length, next)];
  const chars = [draw(LOWER), draw(UPPER), draw(DIGITS), draw(SYMBOLS)];
  while (chars.length < 15) chars.push(draw(LETTERS_AND_DIGITS));
  for (let i = chars.length - 1; i >= 1; i -= 1) {
    const j = uniformBelow(i + 1, next);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return `${chars.slice(0, 5).join("")}-${chars.slice(5, 10).join("")}-${chars.slice(10, 15).join("")}`;
}
