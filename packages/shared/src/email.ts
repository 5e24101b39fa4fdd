// The e-mail syntax the invitation form and the catalogue server accept: at
// most 254 characters (the longest address mail can carry), no white space,
// exactly one "@" with something before it, and after it a dot with something
// on each side. Deliberately loose: the address is proven by the person
// signing in with it, not by its shape.

/** The rule as a pattern; `\s` is JavaScript's white space (Unicode spaces included). */
export const EMAIL_PATTERN = "^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$";
const EMAIL = new RegExp(EMAIL_PATTERN, "u");

export const EMAIL_MESSAGE = "That is not a valid email address";
export const EMAIL_REQUIRED_MESSAGE = "An email is required";

/** Characters (code points, as JSON Schema counts them) an address may have at most. */
export const EMAIL_MAX_LENGTH = 254;

export function isEmailAddress(text: string): boolean {
  // The length first: a longer text is refused without being matched.
  let length = 0;
  for (const _ of text) {
    if (++length > EMAIL_MAX_LENGTH) return false;
  }
  return EMAIL.test(text);
}
