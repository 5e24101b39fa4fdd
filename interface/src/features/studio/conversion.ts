// The sentence that names what a converting item still waits for, in a rep's words.
import type { ArtifactRole, ItemKind } from "@kelvor/shared";

export const ROLE_WORDS: Readonly<Record<ArtifactRole, string>> = {
  proxy: "the 1080p proxy",
  thumbnail: "the thumbnail",
  rendition: "the PDF rendition",
  poster: "the poster",
  source: "the master",
};

/** What the server makes from a master of each kind. */
export const KIND_TARGETS: Readonly<Record<ItemKind, readonly ArtifactRole[]>> = {
  video: ["proxy", "thumbnail"],
  image: ["thumbnail"],
  deck: ["rendition"],
};

export function roleWords(role: string, kind?: string): string {
  // A picture's rendition is the PNG made of a format the app does not show.
  if (role === "rendition" && kind === "image") return "the PNG reps are shown";
  return Object.hasOwn(ROLE_WORDS, role) ? ROLE_WORDS[role as ArtifactRole] : `the ${role}`;
}

/** "a", "a and b", "a, b and c". */
export function joinWords(words: readonly string[]): string {
  if (words.length === 0) return "";
  if (words.length === 1) return words[0];
  return `${words.slice(0, -1).join(", ")} and ${words[words.length - 1]}`;
}

export function describeConversion(entry: {
  kind: string;
  sourceFilename: string | null;
  missing: readonly string[];
}): string {
  // The server says which files the item owes; only without that list is the kind's usual set named.
  const roles =
    entry.missing.length > 0
      ? entry.missing
      : Object.hasOwn(KIND_TARGETS, entry.kind)
        ? KIND_TARGETS[entry.kind as ItemKind]
        : [];
  const made = joinWords(roles.map((role) => roleWords(role, entry.kind))) || "what reps cannot play yet";
  return entry.sourceFilename ? `${entry.sourceFilename} → ${made}` : `→ ${made}`;
}
