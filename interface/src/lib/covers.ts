// Covers: every card shows its item's picture from the moment the catalogue
// is read. Two routes fill the state's `thumbnails` map: the loader fetches
// each item's thumbnail or poster once per catalogue content, and decks get
// their first page drawn here once their file is mirrored. A cover is
// cosmetic, so every failure on either route is silent.
import { pickThumbnailArtifact, type ManifestItem } from "@kelvor/shared";

/** Covers are shown at card size on a double-density display; wider is wasted. */
export const COVER_WIDTH = 1280;
/** Cover fetches at once. */
export const COVER_CONCURRENCY = 4;
/** Drawing attempts per deck cover in one run of the application. */
export const DECK_COVER_ATTEMPTS = 2;
/** Deck drawings at once: each parses a whole PDF, and a library can hold hundreds. */
export const DECK_COVER_DRAWINGS = 2;

/** Draws page 1 of the PDF at an address; answers the address of a JPEG image. */
export type DeckCoverRenderer = (documentUrl: string) => Promise<string>;

export function thumbnailKeyFor(itemId: string, versionId: string, presentationArtifactId: string): string {
  return `${itemId}:${versionId}:${presentationArtifactId}:thumb`;
}

/**
 * An item's cover key. It names the bytes the presenter plays, so a new
 * version or another presentation artifact never shows an old picture.
 */
export function thumbnailKey(item: ManifestItem): string {
  return thumbnailKeyFor(item.itemId, item.currentVersionId, item.presentationArtifactId);
}

/**
 * Whether a key of the `thumbnails` map is one of the item's: a cover key
 * ("{itemId}:…"), or the path of a cover file stored beside the media, whose
 * name begins with the item id and "-" or ":". The "-" rule is for file
 * names only: applied to a cover key it would give item "abc" the covers of
 * item "abc-def".
 */
export function thumbnailKeyBelongsTo(key: string, itemId: string): boolean {
  if (itemId === "") return false;
  if (key.startsWith(`${itemId}:`)) return true;
  const cut = Math.max(key.lastIndexOf("/"), key.lastIndexOf("\\"));
  if (cut < 0) return false;
  const name = key.slice(cut + 1);
  return name.startsWith(`${itemId}-`) || name.startsWith(`${itemId}:`);
}

export interface ThumbnailTarget {
  key: string;
  /** The thumbnail or poster artifact to fetch. */
  artifactId: string;
}

/** One target per item with a thumbnail or poster, in catalogue order. */
export function thumbnailTargets(items: readonly ManifestItem[]): ThumbnailTarget[] {
  const targets: ThumbnailTarget[] = [];
  for (const item of items) {
    const artifact = pickThumbnailArtifact(item.artifacts);
    if (artifact) targets.push({ key: thumbnailKey(item), artifactId: artifact.id });
  }
  return targets;
}

export interface ThumbnailLoaderDeps {
  grant(artifactId: string): Promise<{ url: string }>;
  fetchBlob(url: string): Promise<Blob>;
  createUrl(bytes: Blob): string;
  onLoaded(key: string, url: string): void;
}

export interface ThumbnailLoaderOptions {
  concurrency?: number;
  isLoaded?(key: string): boolean;
}

/** Fetches the covers not yet held, a few at a time in catalogue order; a failure skips that cover. */
export async function loadThumbnails(
  targets: readonly ThumbnailTarget[],
  deps: ThumbnailLoaderDeps,
  options: ThumbnailLoaderOptions = {},
): Promise<void> {
  const isLoaded = options.isLoaded ?? (() => false);
  const pending = targets.filter((t) => !isLoaded(t.key));
  if (pending.length === 0) return;
  let cursor = 0;
  const worker = async () => {
    for (;;) {
      const target = pending[cursor];
      if (!target) return;
      cursor += 1;
      try {
        const grant = await deps.grant(target.artifactId);
        const bytes = await deps.fetchBlob(grant.url);
        deps.onLoaded(target.key, deps.createUrl(bytes));
      } catch {
        // Cosmetic: the card keeps its placeholder.
      }
    }
  };
  const workers = Math.max(1, Math.min(options.concurrency ?? COVER_CONCURRENCY, pending.length));
  await Promise.all(Array.from({ length: workers }, worker));
}

/** The scale that draws a page `targetWidth` wide; 1 when the page has no usable width. */
export function coverScale(pageWidth: number, targetWidth: number = COVER_WIDTH): number {
  if (typeof pageWidth !== "number" || !Number.isFinite(pageWidth) || pageWidth <= 0) return 1;
  return targetWidth / pageWidth;
}

/** A plain GET of a cover's address, without credentials; a failure status is a failure. */
export async function fetchCover(url: string): Promise<Blob> {
  const res = await fetch(url, { credentials: "omit" });
  if (!res.ok) {
    void res.body?.cancel().catch(() => undefined);
    throw new Error(`cover answered ${res.status}`);
  }
  return res.blob();
}
