import { describe, expect, it } from "vitest";
import {
  classifyLink,
  hostLabel,
  linkTargets,
  startSeconds,
  type LinkAnnotation,
  type ViewportLike,
} from "../../../src/features/present/deck-links";

/** A 960x540 page at scale 1: PDF space has its origin at the bottom left. */
const viewport: ViewportLike = {
  width: 960,
  height: 540,
  convertToViewportRectangle: ([x1, y1, x2, y2]) => [x1!, 540 - y1!, x2!, 540 - y2!],
};

describe("linkTargets", () => {
  it("turns link annotations into areas as fractions of the page, in annotation order", () => {
    const found = linkTargets(
      [
        { subtype: "Link", url: "https://example.com/a", rect: [600, 296, 900, 340] },
        { url: "https://example.com/b", rect: [0, 0, 96, 54] },
      ],
      viewport,
    );
    expect(found).toEqual([
      { url: "https://example.com/a", left: 0.625, top: 200 / 540, width: 300 / 960, height: 44 / 540 },
      { url: "https://example.com/b", left: 0, top: 0.9, width: 0.1, height: 0.1 },
    ]);
  });

  it("skips what cannot be an area, and a malformed annotation costs only its own", () => {
    const throwing: ViewportLike = {
      ...viewport,
      convertToViewportRectangle: (rect) => {
        if (rect[0] === 13) throw new Error("bad rectangle");
        return viewport.convertToViewportRectangle(rect);
      },
    };
    const annotations: LinkAnnotation[] = [
      { subtype: "Widget", url: "https://example.com/form", rect: [0, 0, 100, 100] },
      { subtype: "Link", rect: [0, 0, 100, 100] },
      { subtype: "Link", url: "", rect: [0, 0, 100, 100] },
      { subtype: "Link", url: "https://example.com/three", rect: [0, 0, 100] },
      { subtype: "Link", url: "https://example.com/none", rect: null },
      { subtype: "Link", url: "https://example.com/nan", rect: [0, Number.NaN, 100, 100] },
      { subtype: "Link", url: "https://example.com/inf", rect: [0, 0, Number.POSITIVE_INFINITY, 100] },
      { subtype: "Link", url: "https://example.com/thin", rect: [10, 10, 10.5, 100] },
      { subtype: "Link", url: "https://example.com/flat", rect: [10, 10, 100, 10.4] },
      { subtype: "Link", url: "https://example.com/throws", rect: [13, 0, 100, 100] },
      { subtype: "Link", url: "https://example.com/kept", rect: [0, 0, 96, 54] },
    ];
    expect(linkTargets(annotations, throwing).map((l) => l.url)).toEqual(["https://example.com/kept"]);
  });

  it("reads only the checked address, never the raw one", () => {
    const raw = { subtype: "Link", unsafeUrl: "javascript:alert(1)", rect: [0, 0, 96, 54] } as LinkAnnotation;
    expect(linkTargets([raw], viewport)).toEqual([]);
  });

  it("holds an area that reaches past the page to the page", () => {
    const [area] = linkTargets([{ subtype: "Link", url: "https://example.com", rect: [-96, 500, 1056, 600] }], viewport);
    expect(area).toEqual({ url: "https://example.com", left: 0, top: 0, width: 1, height: 100 / 540 });
  });

  it("draws nothing on a page without a size", () => {
    const empty = { ...viewport, width: 0 };
    expect(linkTargets([{ url: "https://example.com", rect: [0, 0, 96, 54] }], empty)).toEqual([]);
  });
});

describe("startSeconds", () => {
  it.each([
    ["90", 90],
    ["1m30s", 90],
    ["1h2m3s", 3723],
    ["45s", 45],
    [" 2m5 ", 125],
    ["1m", null],
    ["0", null],
    ["0m0s", null],
    ["", null],
    ["abc", null],
    ["1.5", null],
    [null, null],
    [undefined, null],
  ])("%s gives %s", (value, expected) => {
    expect(startSeconds(value)).toBe(expected);
  });
});

describe("hostLabel", () => {
  it.each([
    ["www.example.com", "example.com"],
    ["media.example.com", "media.example.com"],
    ["x.com", "X"],
    ["twitter.com", "X"],
    ["www.twitter.com", "X"],
    ["", "Link"],
  ])("%s is labelled %s", (host, label) => {
    expect(hostLabel(host)).toBe(label);
  });
});

describe("classifyLink", () => {
  const yt = (query: string) => `https://www.youtube.com/embed/aqz-KE-bpKQ?autoplay=1&rel=0&modestbranding=1${query}`;

  it.each([
    ["https://www.youtube.com/watch?v=aqz-KE-bpKQ", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=1m30s", { kind: "embed", src: yt("&start=90"), label: "YouTube", sandboxed: false }],
    ["https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=0", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["https://youtube.com/watch?v=aqz-KE-bpKQ&start=75", { kind: "embed", src: yt("&start=75"), label: "YouTube", sandboxed: false }],
    ["https://m.youtube.com/shorts/aqz-KE-bpKQ", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["https://music.youtube.com/watch?v=aqz-KE-bpKQ", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["https://www.youtube-nocookie.com/embed/aqz-KE-bpKQ?x=1", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["https://youtu.be/aqz-KE-bpKQ?t=90", { kind: "embed", src: yt("&start=90"), label: "YouTube", sandboxed: false }],
    ["https://www.youtube.com/live/aqz-KE-bpKQ/extra", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    ["  https://www.youtube.com/v/aqz-KE-bpKQ  ", { kind: "embed", src: yt(""), label: "YouTube", sandboxed: false }],
    // A short link with an empty path is no video: framed unchanged.
    ["https://youtu.be/", { kind: "embed", src: "https://youtu.be/", label: "youtu.be", sandboxed: true }],
    ["https://www.youtube.com/feed/trending", { kind: "embed", src: "https://www.youtube.com/feed/trending", label: "youtube.com", sandboxed: true }],
    ["https://vimeo.com/76979871", { kind: "embed", src: "https://player.vimeo.com/video/76979871?autoplay=1", label: "Vimeo", sandboxed: false }],
    ["https://vimeo.com/channels/staffpicks/76979871", { kind: "embed", src: "https://player.vimeo.com/video/76979871?autoplay=1", label: "Vimeo", sandboxed: false }],
    // Vimeo without digits: framed unchanged.
    ["https://vimeo.com/channels/staffpicks", { kind: "embed", src: "https://vimeo.com/channels/staffpicks", label: "vimeo.com", sandboxed: true }],
    ["https://drive.google.com/file/d/1a2B3c4D5e6F7g8H9i0J/view", { kind: "embed", src: "https://drive.google.com/file/d/1a2B3c4D5e6F7g8H9i0J/preview", label: "Google Drive", sandboxed: false }],
    ["https://drive.google.com/drive/folders/abc", { kind: "embed", src: "https://drive.google.com/drive/folders/abc", label: "drive.google.com", sandboxed: true }],
    ["https://media.example.com/films/reveal.MOV", { kind: "file", src: "https://media.example.com/films/reveal.MOV", label: "media.example.com" }],
    ["https://www.example.com/a/b.webm?x=1", { kind: "file", src: "https://www.example.com/a/b.webm?x=1", label: "example.com" }],
    ["https://www.example.com/showreel", { kind: "embed", src: "https://www.example.com/showreel", label: "example.com", sandboxed: true }],
    ["https://x.com/someone/status/1", { kind: "embed", src: "https://x.com/someone/status/1", label: "X", sandboxed: true }],
    ["mailto:sales@example.com", { kind: "external", url: "mailto:sales@example.com", label: "Link" }],
    ["tel:+441234", { kind: "external", url: "tel:+441234", label: "Link" }],
    ["ftp://files.example.com/deck.pdf", { kind: "external", url: "ftp://files.example.com/deck.pdf", label: "files.example.com" }],
    ["see page 4", { kind: "external", url: "see page 4", label: "Link" }],
    [" /relative/path ", { kind: "external", url: " /relative/path ", label: "Link" }],
  ])("%s", (text, expected) => {
    expect(classifyLink(text)).toEqual(expected);
  });

  it("percent-encodes an id taken from the address before it goes into an embed path", () => {
    expect(classifyLink("https://www.youtube.com/watch?v=a/b%3Fc%23d").kind).toBe("embed");
    expect(classifyLink("https://www.youtube.com/watch?v=a/b%3Fc%23d")).toMatchObject({
      src: "https://www.youtube.com/embed/a%2Fb%3Fc%23d?autoplay=1&rel=0&modestbranding=1",
    });
    expect(classifyLink("https://drive.google.com/file/d/x%2F..%2Fy/view")).toMatchObject({
      src: "https://drive.google.com/file/d/x%2F%2E%2E%2Fy/preview",
    });
    // An id of dots alone would climb out of the embed path: not a video.
    expect(classifyLink("https://www.youtube.com/watch?v=..")).toMatchObject({ sandboxed: true, label: "youtube.com" });
    expect(classifyLink("https://youtu.be/%2E%2E")).toMatchObject({ sandboxed: true });
  });
});
