// The words around a finished upload: what the server still makes from the file, and what this
// machine measured (a number that was not measured is never printed).
import { extensionOf, formatDurationMs, kindForFile, type ItemKind, type Measurements } from "@kelvor/shared";

export function isPdf(file: { name: string; type: string }): boolean {
  return file.type === "application/pdf" || file.name.toLowerCase().endsWith(".pdf");
}

/** The pictures a rep's app shows as they are; any other picture is converted to PNG first. */
const SHOWN_PICTURES = [".png", ".jpg", ".jpeg", ".webp", ".avif", ".gif"];
const SHOWN_PICTURE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/avif", "image/gif"];

/** What the server still makes from the file; null when the file is already what a rep reads. */
export function preparationFor(kind: ItemKind, file: { name: string; type: string }): string | null {
  if (kind === "video") return "encoding the 1080p version reps stream";
  if (kind === "image") {
    const shown = SHOWN_PICTURES.includes(extensionOf(file.name)) || SHOWN_PICTURE_TYPES.includes(file.type.toLowerCase());
    return shown
      ? "making its thumbnail"
      : "converting it to a PNG, because reps are shown only PNG, JPEG, WebP, AVIF and GIF pictures, and making its thumbnail";
  }
  return isPdf(file) ? null : "turning it into a PDF";
}

export function describeMeasurements(m: Measurements): string {
  const parts: string[] = [];
  if (m.durationMs !== null && m.durationMs > 0) parts.push(formatDurationMs(m.durationMs));
  if (m.pageCount !== null && m.pageCount > 0) parts.push(m.pageCount === 1 ? "1 page" : `${m.pageCount} pages`);
  if (m.width !== null && m.width > 0 && m.height !== null && m.height > 0) parts.push(`${m.width}×${m.height}`);
  return parts.length > 0 ? ` (${parts.join(" · ")})` : "";
}

export function uploadedNotice(kind: ItemKind, file: { name: string; type: string }, m: Measurements): string {
  const a = kind === "image" ? "an" : "a";
  // Neither its name, its type nor its first bytes said what it is: the item kept its kind,
  // which says nothing about this file.
  if (kindForFile({ filename: file.name, mime: file.type }) === null) {
    return `Uploaded${describeMeasurements(m)}, but what kind of file it is could not be told from its name, its type or its first bytes, so the item is still counted as ${a} ${kind}. If it is a video, an image or a deck, upload it again under a name that ends in its usual extension (.mp4, .png, .pdf).`;
  }
  const work = preparationFor(kind, file);
  const head = `Uploaded as ${a} ${kind}${describeMeasurements(m)}.`;
  return work
    ? `${head} The server is ${work} — it appears in the library when that is done.`
    : `${head} Nothing needs converting: this file is already what a rep reads, so it is in the library now.`;
}
