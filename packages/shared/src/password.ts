// The password policy. The application's checklist and the catalogue server's
// refusal come from the same rules, so a field never ticks off a password the
// server then refuses. Lengths count UTF-16 code units, as text fields do.

export const PASSWORD_MIN_LENGTH = 12;
export const PASSWORD_MAX_LENGTH = 200;

/**
 * The strings every guesser tries first, matched as prefixes once flattened.
 * Not a list of breached passwords: only the head of every guessing dictionary.
 */
export const PASSWORD_BLOCKLIST: readonly string[] = [
  "password",
  "passw0rd",
  "p@ssw0rd",
  "123456",
  "654321",
  "111111",
  "000000",
  "abc123",
  "1q2w3e4r",
  "qwerty",
  "qwertz",
  "azerty",
  "asdfgh",
  "zxcvbn",
  "qazwsx",
  "letmein",
  "welcome",
  "iloveyou",
  "monkey",
  "dragon",
  "sunshine",
  "princess",
  "football",
  "trustno1",
  "secret",
  "admin",
  "changeme",
  "kelvor",
  "zuzozeviz",
  "Kelvor123!",
];

export type PasswordRule = "length" | "ceiling" | "lower" | "upper" | "digit" | "symbol" | "personal" | "common";

export type PasswordCheck = {
  id: PasswordRule;
  label: string;
  met: boolean;
};

export type PasswordOwner = {
  email?: string | null;
  name?: string | null;
};

/** Each rule in checking order, with its checklist label and its refusal sentence. */
export const PASSWORD_RULES: readonly { id: PasswordRule; label: string; refusal: string }[] = [
  {
    id: "length",
    label: `At least ${PASSWORD_MIN_LENGTH} characters`,
    refusal: `A password must be at least ${PASSWORD_MIN_LENGTH} characters`,
  },
  {
    id: "ceiling",
    label: `No more than ${PASSWORD_MAX_LENGTH} characters`,
    refusal: `A password must be no more than ${PASSWORD_MAX_LENGTH} characters`,
  },
  { id: "lower", label: "A lower-case letter", refusal: "A password must include a lower-case letter" },
  { id: "upper", label: "A capital letter", refusal: "A password must include a capital letter" },
  { id: "digit", label: "A number", refusal: "A password must include a number" },
  {
    id: "symbol",
    label: "A symbol, such as ! ? # $ or %",
    refusal: "A password must include a symbol, such as ! ? # $ or %",
  },
  {
    id: "personal",
    label: "Not your name or your email address",
    refusal: "A password must not be your own name or email address",
  },
  {
    id: "common",
    label: "Not one of the passwords machines try first",
    refusal: "That password is one of the first a machine would try. Choose another one.",
  },
];

/** Lower-case (full Unicode, as JavaScript does it), then keep only ASCII letters and digits. */
function flatten(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]/g, "");
}

const FLAT_BLOCKLIST = PASSWORD_BLOCKLIST.map(flatten);

/** A blocked word with anything after it is the same guess, so this is a prefix match. */
export function isCommonPassword(password: string): boolean {
  const flat = flatten(password);
  if (flat === "") return false;
  return FLAT_BLOCKLIST.some((entry) => flat.startsWith(entry));
}

/**
 * Shortest owner details that count, in UTF-16 code units after lower-casing:
 * the address's part before "@", the flattened name, one part of the name.
 * The floors keep short names from refusing innocent passwords.
 */
export const PASSWORD_PERSONAL_FLOORS = Object.freeze({ emailLocal: 3, name: 5, namePart: 4 });

export function containsPersonalDetails(password: string, owner: PasswordOwner = {}): boolean {
  const lower = password.toLowerCase();
  if (owner.email) {
    const local = owner.email.toLowerCase().split("@")[0];
    if (local.length >= PASSWORD_PERSONAL_FLOORS.emailLocal && lower.includes(local)) return true;
  }
  if (owner.name) {
    const flatName = flatten(owner.name.trim());
    if (flatName.length >= PASSWORD_PERSONAL_FLOORS.name && flatten(password).includes(flatName)) return true;
    const parts = owner.name.toLowerCase().split(/[^a-z0-9]+/);
    if (parts.some((part) => part.length >= PASSWORD_PERSONAL_FLOORS.namePart && lower.includes(part))) return true;
  }
  return false;
}

function ruleMet(rule: PasswordRule, password: string, owner: PasswordOwner): boolean {
  switch (rule) {
    case "length":
      return password.length >= PASSWORD_MIN_LENGTH;
    case "ceiling":
      return password.length <= PASSWORD_MAX_LENGTH;
    case "lower":
      return /[a-z]/.test(password);
    case "upper":
      return /[A-Z]/.test(password);
    case "digit":
      return /[0-9]/.test(password);
    case "symbol":
      return /[^A-Za-z0-9]/.test(password);
    case "personal":
      return !containsPersonalDetails(password, owner);
    case "common":
      return !isCommonPassword(password);
  }
}

/** The eight checks in order: what the password still needs. */
export function passwordChecks(password: string, owner: PasswordOwner = {}): PasswordCheck[] {
  return PASSWORD_RULES.map((rule) => ({ id: rule.id, label: rule.label, met: ruleMet(rule.id, password, owner) }));
}

/** The refusal sentence of the first unmet rule, or null when the password is acceptable. */
export function passwordRefusal(password: string, owner: PasswordOwner = {}): string | null {
  for (const rule of PASSWORD_RULES) {
    if (!ruleMet(rule.id, password, owner)) return rule.refusal;
  }
  return null;
}
