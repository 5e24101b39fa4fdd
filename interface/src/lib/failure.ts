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

const BUILD_MISMATCH_PREFIX = "the build that arrived is not the build that was published";

/** What a rep reads when the downloaded update was not the one published. */
export const BUILD_MISMATCH_ADVICE =
  "The update that arrived was not the one published, so nothing was installed. It may have been replaced since it was offered: choose Update now to get the current one, and if this happens again, tell your IT team.";

/**
 * An update install's failure in words a rep can act on. The shell's digest
 * refusal names two digests, which say nothing to a rep; any other text is
 * answered unchanged.
 */
export function installAdvice(message: string): string {
  return message.startsWith(BUILD_MISMATCH_PREFIX) ? BUILD_MISMATCH_ADVICE : message;
}
