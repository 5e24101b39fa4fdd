/** A failure as a sentence: an error's message, a native rejection's own text, else the fallback. */
export function messageOf(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e !== "") return e;
  return fallback;
}

const STORE_PREFIX = "could not store credential: ";
const UNAVAILABLE_PREFIX = "credential store unavailable: ";

/**
 * The shell's keyring failure in words a rep can act on. The shell's own
 * sentence ends in the keyring service's D-Bus message ("Object does not
 * exist at path …", "Cannot create an item in a locked collection"), which
 * says nothing to a rep; its prefix stays, so support still knows the step.
 * Any other text is answered unchanged.
 */
export function credentialAdvice(message: string): string {
  if (message.startsWith(UNAVAILABLE_PREFIX)) {
    return (
      UNAVAILABLE_PREFIX +
      "this computer has no keyring to keep your sign-in in. Sign out of the computer and back in, then sign in here again; if it keeps happening, ask IT to set up the keyring."
    );
  }
  if (!message.startsWith(STORE_PREFIX)) return message;
  const cause = message.slice(STORE_PREFIX.length).toLowerCase();
  if (cause.includes("cancel") || cause.includes("dismiss")) {
    return (
      STORE_PREFIX +
      "the keyring asked for its password and the request was closed. Sign in again and unlock the keyring when it asks."
    );
  }
  return (
    STORE_PREFIX +
    "this computer's keyring is locked or has no place for passwords. Unlock it (or create a default keyring in the Passwords and Keys app), then sign in again."
  );
}
