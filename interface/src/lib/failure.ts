/** A failure as a sentence: an error's message, a native rejection's own text, else the fallback. */
export function messageOf(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e !== "") return e;
  return fallback;
}
