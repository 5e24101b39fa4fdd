// Links in decks. Drawing a page onto a canvas keeps the artwork and drops its
// link annotations; this module gives them back as clickable areas, and
// decides what a clicked address is so that the stage can play it itself,
// in the window the client already sees. Nothing here fetches anything.

/** The parts of a PDF link annotation this module reads. */
export interface LinkAnnotation {
  subtype?: string;
  /** The library's checked absolute address; the raw one it also offers is never read. */
  url?: string | null;
  /** PDF space, origin at the bottom left. */
  rect?: readonly number[] | null;
}

/** The parts of a page viewport this module uses. */
export interface ViewportLike {
  width: number;
  height: number;
  /** A PDF rectangle in viewport coordinates (origin at the top left). */
  convertToViewportRectangle(rect: number[]): number[];
}

/** One clickable area, in fractions of the page, so it stays on its artwork at every drawn size. */
export interface DeckLink {
  url: string;
  left: number;
  top: number;
  width: number;
  height: number;
}

/** What a clicked address plays as. */
export type PlayableLink =
  /** A framed player. `sandboxed` for any page that is not one of the named video services. */
  | { kind: "embed"; src: string; label: string; sandboxed: boolean }
  | { kind: "file"; src: string; label: string }
  | { kind: "external"; url: string; label: string };

/** An area narrower or lower than this is dropped. */
export const MIN_SIDE_PX = 1;
/** Paths a video element can play. */
export const FILE_PATTERN = /\.(mp4|m4v|webm|ogv|ogg|mov)$/i;
/** How long the player waits for a full-screen request before counting it as refused. */
export const FULLSCREEN_SETTLE_MS = 700;
/** The shape of the box a framed player sits in: the named services all play 16:9. */
export const EMBED_RATIO = "16 / 9";

const clamp01 = (n: number) => Math.min(1, Math.max(0, n));

/** The clickable areas of one page, in annotation order; a malformed annotation costs only its own area. */
export function linkTargets(annotations: readonly LinkAnnotation[], viewport: ViewportLike): DeckLink[] {
  const out: DeckLink[] = [];
  for (const a of annotations) {
    if (a.subtype !== undefined && a.subtype !== null && a.subtype !== "Link") continue;
    if (typeof a.url !== "string" || a.url === "") continue;
    const rect = a.rect;
    if (!Array.isArray(rect) || rect.length !== 4 || !rect.every((n) => typeof n === "number")) continue;
    let corners: number[];
    try {
      corners = viewport.convertToViewportRectangle([...rect]);
    } catch {
      continue;
    }
    if (!Array.isArray(corners) || corners.length < 4) continue;
    const [x1, y1, x2, y2] = corners as [number, number, number, number];
    if (![x1, y1, x2, y2].every(Number.isFinite)) continue;
    const width = Math.abs(x2 - x1);
    const height = Math.abs(y2 - y1);
    if (width < MIN_SIDE_PX || height < MIN_SIDE_PX) continue;
    if (!(viewport.width > 0) || !(viewport.height > 0)) continue;
    out.push({
      url: a.url,
      left: clamp01(Math.min(x1, x2) / viewport.width),
      top: clamp01(Math.min(y1, y2) / viewport.height),
      width: clamp01(width / viewport.width),
      height: clamp01(height / viewport.height),
    });
  }
  return out;
}

const START_PATTERN = /^(?:(\d+)h)?(?:(\d+)m)?(\d+)s?$/;

/** A start time ("90", "1m30s", "1h2m3s") in whole seconds, or null when it has no such shape or is 0. */
export function startSeconds(value: string | null | undefined): number | null {
  if (value === null || value === undefined) return null;
  const match = START_PATTERN.exec(value.trim());
  if (!match) return null;
  const total = Number(match[1] ?? 0) * 3600 + Number(match[2] ?? 0) * 60 + Number(match[3]);
  return total > 0 ? total : null;
}

/** A short name for an address's host; never a path or a query. */
export function hostLabel(host: string): string {
  const bare = host.replace(/^www\./i, "");
  if (bare === "") return "Link";
  if (bare === "x.com" || bare === "twitter.com") return "X";
  return bare;
}

/**
 * An id taken from an outside address, fit for one path segment of an embed
 * address: everything but letters, digits, "-" and "_" is percent-encoded, and
 * an id of dots alone (which an address parser reads as "." or "..") is none.
 */
function pathSegment(id: string): string | null {
  if (id === "" || /^\.+$/.test(id)) return null;
  return id.replace(/[^A-Za-z0-9_-]/g, (c) =>
    Array.from(new TextEncoder().encode(c), (b) => `%${b.toString(16).toUpperCase().padStart(2, "0")}`).join(""),
  );
}

/**
 * The segment of a parsed path after `prefix`, up to the next "/" (the parser
 * has already cut "?" and "#"), with the parser's own escapes undone so that
 * encoding it again does not double them.
 */
function segmentAfter(path: string, prefix: string): string {
  const raw = path.slice(prefix.length).split("/")[0] ?? "";
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function youTubeId(url: URL): string | null {
  const host = url.hostname.replace(/^(?:www|m|music)\./, "");
  const path = url.pathname;
  if (host === "youtu.be") return pathSegment(segmentAfter(path, "/"));
  if (host !== "youtube.com" && host !== "youtube-nocookie.com") return null;
  if (path === "/watch") return pathSegment(url.searchParams.get("v") ?? "");
  for (const prefix of ["/embed/", "/shorts/", "/live/", "/v/"]) {
    if (path.startsWith(prefix)) return pathSegment(segmentAfter(path, prefix));
  }
  return null;
}

function isVimeo(host: string): boolean {
  return host === "vimeo.com" || host.endsWith(".vimeo.com");
}

/** What an address plays as on the stage. */
export function classifyLink(text: string): PlayableLink {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return { kind: "external", url: text, label: "Link" };
  }
  const host = url.hostname;
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    return { kind: "external", url: text, label: hostLabel(host) };
  }

  const youTube = youTubeId(url);
  if (youTube !== null) {
    const start = startSeconds(url.searchParams.get("t")) ?? startSeconds(url.searchParams.get("start"));
    const query = `autoplay=1&rel=0&modestbranding=1${start !== null ? `&start=${start}` : ""}`;
    return {
      kind: "embed",
      src: `https://www.youtube.com/embed/${youTube}?${query}`,
      label: "YouTube",
      sandboxed: false,
    };
  }

  if (isVimeo(host)) {
    const digits = /\d+/.exec(url.pathname);
    if (digits) {
      return {
        kind: "embed",
        src: `https://player.vimeo.com/video/${digits[0]}?autoplay=1`,
        label: "Vimeo",
        sandboxed: false,
      };
    }
  }

  if (host.endsWith("drive.google.com") && url.pathname.startsWith("/file/d/")) {
    const id = pathSegment(segmentAfter(url.pathname, "/file/d/"));
    if (id !== null) {
      return {
        kind: "embed",
        src: `https://drive.google.com/file/d/${id}/preview`,
        label: "Google Drive",
        sandboxed: false,
      };
    }
  }

  if (FILE_PATTERN.test(url.pathname)) return { kind: "file", src: url.href, label: hostLabel(host) };
  return { kind: "embed", src: url.href, label: hostLabel(host), sandboxed: true };
}
