// The e-mail syntax the invitation form and the catalogue server accept: no
// white space, exactly one "@" with something before it, and after it a dot
// with something on each side. Deliberately loose: the address is proven by
// the person signing in with it, not by its shape.

/** The rule as a pattern; `\s` is JavaScript's white space (Unicode spaces included). */
export const EMAIL_PATTERN = "^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$";
const EMAIL = new RegExp(EMAIL_PATTERN, "u");

export const EMAIL_MESSAGE = "That is not a valid email address";

export function isEmailAddress(text: string): boolean {
  return EMAIL.test(text);
}
