// A stand-in for the configured PDF library and for the browser's layout, so
// that the deck viewer runs in jsdom: pages are 960x540 points, slots are as
// wide as the scroll box and stack 14 px apart, as the style sheet lays them.
import { vi } from "vitest";

export interface FakeDeck {
  pages: number;
  /** Link annotations by page number. */
  annotations?: Record<number, Array<Record<string, unknown>>>;
  /** Page width and height at scale 1. */
  size?: { width: number; height: number };
  /** Pages of another shape than `size`, by page number. */
  sizes?: Record<number, { width: number; height: number }>;
}

export interface FakeDocument {
  url: string;
  numPages: number;
  destroyed: boolean;
  /** Every render: page number and the width drawn at. */
  renders: Array<{ page: number; width: number }>;
  cleanups: number[];
}

export const library = {
  decks: new Map<string, FakeDeck>(),
  failures: new Map<string, Error>(),
  /** Addresses whose opening waits until `release` is called. */
  held: new Map<string, () => void>(),
  /** What each opening handed the library, as given. */
  asked: [] as unknown[],
  opened: [] as FakeDocument[],
  /** While set, a page's drawing ends only when `releaseDrawings` is called. */
  holdDrawings: false,
  heldDrawings: [] as Array<() => void>,
  releaseDrawings() {
    this.holdDrawings = false;
    for (const done of this.heldDrawings.splice(0)) done();
  },
  reset() {
    this.holdDrawings = false;
    this.heldDrawings = [];
    this.decks.clear();
    this.failures.clear();
    this.held.clear();
    this.asked = [];
    this.opened = [];
  },
};

function viewportOf(size: { width: number; height: number }, scale: number) {
  return {
    width: size.width * scale,
    height: size.height * scale,
    convertToViewportRectangle: ([x1, y1, x2, y2]: number[]) => [
      x1! * scale,
      (size.height - y1!) * scale,
      x2! * scale,
      (size.height - y2!) * scale,
    ],
  };
}

export function getDocument(source: string | { url: string }) {
  library.asked.push(source);
  const url = typeof source === "string" ? source : source.url;
  let destroyedEarly = false;
  const promise = (async () => {
    const gate = new Promise<void>((release) => {
      if (library.held.has(url)) library.held.set(url, release);
      else release();
    });
    await gate;
    if (destroyedEarly) throw new Error("Loading aborted");
    const failure = library.failures.get(url);
    if (failure) throw failure;
    const deck = library.decks.get(url);
    if (!deck) throw new Error(`Missing PDF "${url}".`);
    const size = deck.size ?? { width: 960, height: 540 };
    const record: FakeDocument = { url, numPages: deck.pages, destroyed: false, renders: [], cleanups: [] };
    library.opened.push(record);
    return {
      numPages: deck.pages,
      record,
      async getPage(n: number) {
        const own = deck.sizes?.[n] ?? size;
        return {
          getViewport: ({ scale }: { scale: number }) => viewportOf(own, scale),
          render: ({ viewport }: { viewport: { width: number } }) => {
            record.renders.push({ page: n, width: viewport.width });
            if (!library.holdDrawings) return { promise: Promise.resolve() };
            return { promise: new Promise<void>((done) => library.heldDrawings.push(done)) };
          },
          getAnnotations: async () => deck.annotations?.[n] ?? [],
          cleanup: () => record.cleanups.push(n),
        };
      },
      destroy: async () => {
        record.destroyed = true;
      },
    };
  })();
  return {
    promise,
    destroy: async () => {
      destroyedEarly = true;
    },
  };
}

/** The scroll box as the test sets it; slots take its width. */
export const layout = { width: 0, height: 0, ratio: 540 / 960 };

const GAP = 14;
const scrollTops = new WeakMap<Element, number>();

/** A slot is as high as its shape (the aspect ratio the viewer gives it) at the box's width. */
function slotHeight(el?: Element): number {
  const shape = /^([\d.]+) \/ ([\d.]+)$/.exec((el as HTMLElement | undefined)?.style.aspectRatio ?? "");
  return shape ? (layout.width * Number(shape[2])) / Number(shape[1]) : layout.width * layout.ratio;
}

/** Slots stack 14 px apart from the column's top padding, each at its own height. */
function slotTop(el: Element): number {
  let top = GAP;
  for (let sibling = el.previousElementSibling; sibling; sibling = sibling.previousElementSibling) {
    if (sibling.classList.contains("deck-page")) top += slotHeight(sibling) + GAP;
  }
  return top;
}

/**
 * Installs the geometry on the prototypes. Setting the column's scrollTop
 * fires a scroll event afterwards, as a browser does, and only when it moves.
 */
export function installLayout(): () => void {
  const restore: Array<() => void> = [];
  const define = (name: string, descriptor: PropertyDescriptor) => {
    const previous = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name);
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, ...descriptor });
    restore.push(() => {
      if (previous) Object.defineProperty(HTMLElement.prototype, name, previous);
      else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
    });
  };
  define("clientWidth", {
    get(this: HTMLElement) {
      if (this.classList.contains("deck-scroll") || this.classList.contains("deck-page")) return layout.width;
      return 0;
    },
  });
  define("clientHeight", {
    get(this: HTMLElement) {
      if (this.classList.contains("deck-scroll")) return layout.height;
      if (this.classList.contains("deck-page")) return slotHeight(this);
      return 0;
    },
  });
  define("offsetHeight", {
    get(this: HTMLElement) {
      return this.classList.contains("deck-page") ? slotHeight(this) : 0;
    },
  });
  define("offsetTop", {
    get(this: HTMLElement) {
      return this.classList.contains("deck-page") ? slotTop(this) : 0;
    },
  });
  define("scrollTop", {
    get(this: HTMLElement) {
      return scrollTops.get(this) ?? 0;
    },
    set(this: HTMLElement, value: number) {
      const before = scrollTops.get(this) ?? 0;
      scrollTops.set(this, value);
      if (value !== before) setTimeout(() => this.dispatchEvent(new Event("scroll")), 0);
    },
  });
  const getContext = vi
    .spyOn(HTMLCanvasElement.prototype, "getContext")
    .mockImplementation(() => ({ scale() {}, fillRect() {}, fillStyle: "" }) as unknown as CanvasRenderingContext2D);
  restore.push(() => getContext.mockRestore());
  return () => restore.reverse().forEach((undo) => undo());
}
