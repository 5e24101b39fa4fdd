// The stage's deck reader: every page in one scroll column at the viewer's
// full width, drawn onto canvases only as they come near the view, with the
// page under the middle of the view reported as the current page, page
// buttons on the edges and the deck's links as clickable areas.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { RefusableButton } from "../../components/focus";
import { openDeck, type DeckOpening } from "../../lib/pdf";
import {
  MAX_PIXEL_RATIO,
  RELEASE_MARGIN_PX,
  RENDER_MARGIN_PX,
  clampPage,
  fitScale,
  pageAtCenter,
  type PageBand,
  type Size,
} from "./deck-layout";
import { classifyLink, linkTargets, type DeckLink, type LinkAnnotation } from "./deck-links";

export interface DeckViewerProps {
  /** The deck's address. */
  url: string;
  /** The page the owner asks for, from 1. */
  page: number;
  /** The page count, once per deck; 1 for a deck that could not be opened. */
  onLoaded?(count: number): void;
  /** The page now on screen. */
  onPageChange?(page: number): void;
  /** The address of a clicked link. */
  onLink?(url: string): void;
}

/** The shape of every slot until page 1 has been read. */
const DEFAULT_PAGE: Size = { width: 1280, height: 720 };
/** The column's padding and the space between pages (styles.css, .deck-scroll). */
const PAGE_GAP_PX = 14;

interface PageBitmap {
  /** The width in CSS pixels the page was last drawn at; 0 for never. */
  drawnWidth: number;
  /** The drawing under way, if any. */
  drawing: Promise<void> | null;
}

function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

/** Only the library's checked address is passed on, never the raw one it also offers. */
function asLinkAnnotation(a: { subtype?: unknown; url?: unknown; rect?: unknown }): LinkAnnotation {
  return {
    subtype: typeof a.subtype === "string" ? a.subtype : undefined,
    url: typeof a.url === "string" ? a.url : null,
    rect: Array.isArray(a.rect) ? (a.rect as number[]) : null,
  };
}

export function DeckViewer({ url, page, onLoaded, onPageChange, onLink }: DeckViewerProps) {
  const callbacks = useRef({ onLoaded, onPageChange, onLink });
  useLayoutEffect(() => {
    callbacks.current = { onLoaded, onPageChange, onLink };
  });

  const scrollRef = useRef<HTMLDivElement | null>(null);
  const slotRefs = useRef<Array<HTMLDivElement | null>>([]);
  const canvasRefs = useRef<Array<HTMLCanvasElement | null>>([]);
  const docRef = useRef<PDFDocumentProxy | null>(null);
  const bitmaps = useRef(new Map<number, PageBitmap>());
  const linksRead = useRef(new Set<number>());
  /** The last page announced to the owner; 0 for none. */
  const reportedRef = useRef(0);
  /** Set when the viewer scrolls the column itself, so that scroll is not reported. */
  const parkingRef = useRef(false);
  const currentRef = useRef(1);

  const [count, setCount] = useState(0);
  /** Page 1's shape, which stands in for every page whose own shape is not read yet. */
  const [pageSize, setPageSize] = useState<Size>(DEFAULT_PAGE);
  /** Pages of another shape than page 1 (rotated, landscape in a portrait deck), by index. */
  const [ownSizes, setOwnSizes] = useState<Record<number, Size>>({});
  /**
   * The page held in view while slots above it take their true heights: its
   * index and how far its top was below the top of the view.
   */
  const anchorRef = useRef<{ index: number; offset: number } | null>(null);
  const [box, setBox] = useState<Size>({ width: 0, height: 0 });
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [current, setCurrent] = useState(1);
  const [links, setLinks] = useState<Record<number, DeckLink[]>>({});

  // ---- opening

  useEffect(() => {
    setError(null);
    setReady(false);
    setCount(0);
    setLinks({});
    setOwnSizes({});
    anchorRef.current = null;
    setCurrent(1);
    bitmaps.current = new Map();
    linksRead.current = new Set();
    slotRefs.current = [];
    canvasRefs.current = [];
    reportedRef.current = 0;
    currentRef.current = 1;
    parkingRef.current = false;
    docRef.current = null;

    let live = true;
    let task: DeckOpening | null = null;
    const open = async () => {
      // By ranges alone: streamed whole, a large deck's first page waits behind
      // the file passing through; each page's parts are read as it comes near.
      task = openDeck(url);
      const doc = await task.promise;
      if (!live) {
        void doc.destroy().catch(() => undefined);
        return;
      }
      docRef.current = doc;
      const first = (await doc.getPage(1)).getViewport({ scale: 1 });
      if (!live) return;
      setPageSize({ width: first.width, height: first.height });
      setCount(doc.numPages);
      setReady(true);
      callbacks.current.onLoaded?.(doc.numPages);
    };
    open().catch((e: unknown) => {
      if (!live) return;
      setError(messageOf(e, "Could not open this deck"));
      // It shows one page, its explanation: the owner's arrows then move on
      // to the next item instead of counting pages that do not exist.
      callbacks.current.onLoaded?.(1);
    });
    return () => {
      live = false;
      const doc = docRef.current;
      docRef.current = null;
      // Closing is not waited for; a deck still opening stops loading now.
      if (doc) void doc.destroy().catch(() => undefined);
      else if (task) void task.destroy().catch(() => undefined);
    };
  }, [url]);

  // ---- measuring

  const hasColumn = error === null;
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => {
      const width = el.clientWidth;
      const height = el.clientHeight;
      setBox((prev) => (prev.width === width && prev.height === height ? prev : { width, height }));
    };
    measure();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [hasColumn]);

  // ---- drawing

  const bitmapOf = (index: number): PageBitmap => {
    let record = bitmaps.current.get(index);
    if (!record) {
      record = { drawnWidth: 0, drawing: null };
      bitmaps.current.set(index, record);
    }
    return record;
  };

  /** The shape a page's slot has now: its own once read, else page 1's. */
  const shapeOf = (index: number, sizes = ownSizes, first = pageSize): Size => sizes[index] ?? first;

  const latestShapes = useRef({ ownSizes, pageSize });
  latestShapes.current = { ownSizes, pageSize };

  /**
   * Gives a page's slot the page's own shape once the library has read the
   * page. The page on screen is held where it is while slots above it
   * change height.
   */
  const learnSize = (index: number, size: Size) => {
    const { ownSizes: sizes, pageSize: first } = latestShapes.current;
    const shown = shapeOf(index, sizes, first);
    if (Math.abs(shown.width * size.height - shown.height * size.width) < 1e-6 * shown.width * size.width) return;
    const el = scrollRef.current;
    const anchor = slotRefs.current[currentRef.current - 1];
    if (el && anchor && anchorRef.current === null) {
      anchorRef.current = { index: currentRef.current - 1, offset: anchor.offsetTop - el.scrollTop };
    }
    const next = { ...sizes, [index]: { width: size.width, height: size.height } };
    latestShapes.current = { ownSizes: next, pageSize: first };
    setOwnSizes(next);
  };

  /** Draws a page at its slot's width; a page already being drawn answers that drawing. */
  const drawPage = (index: number): Promise<void> => {
    const record = bitmapOf(index);
    if (!record.drawing) {
      record.drawing = drawAtWidth(index, record).finally(() => {
        record.drawing = null;
      });
    }
    return record.drawing;
  };

  const drawAtWidth = async (index: number, record: PageBitmap): Promise<void> => {
    const doc = docRef.current;
    try {
      for (;;) {
        const slot = slotRefs.current[index];
        const canvas = canvasRefs.current[index];
        if (!doc || doc !== docRef.current || !slot || !canvas) return;
        const width = slot.clientWidth;
        if (width <= 0 || width === record.drawnWidth) return;
        const pdfPage = await doc.getPage(index + 1);
        if (doc !== docRef.current) return;
        const base = pdfPage.getViewport({ scale: 1 });
        learnSize(index, { width: base.width, height: base.height });
        const scale = fitScale({ width, height: slot.clientHeight }, { width: base.width, height: base.height });
        if (scale === null) return;
        const ratio = Math.min(window.devicePixelRatio || 1, MAX_PIXEL_RATIO);
        const viewport = pdfPage.getViewport({ scale });
        canvas.width = Math.max(1, Math.floor(viewport.width * ratio));
        canvas.height = Math.max(1, Math.floor(viewport.height * ratio));
        const context = canvas.getContext("2d");
        if (!context) throw new Error("This machine cannot display a PDF page");
        context.scale(ratio, ratio);
        context.fillStyle = "#ffffff";
        context.fillRect(0, 0, viewport.width, viewport.height);
        await pdfPage.render({ canvasContext: context, viewport }).promise;
        if (doc !== docRef.current) return;
        record.drawnWidth = width;
        canvas.dataset.drawnWidth = String(width);
        // A resize during the drawing is met by drawing again at the new width.
        if (slot.clientWidth === width) return;
      }
    } catch (e) {
      if (doc !== null && doc === docRef.current) setError(messageOf(e, "Could not render this page"));
    }
  };

  /** Gives a far page's bitmap back; it is drawn again when it comes near. */
  const releasePage = (index: number) => {
    const record = bitmaps.current.get(index);
    const canvas = canvasRefs.current[index];
    if (!record || record.drawing || record.drawnWidth === 0 || !canvas) return;
    record.drawnWidth = 0;
    canvas.width = 0;
    canvas.height = 0;
    delete canvas.dataset.drawnWidth;
    // The library keeps the page's drawing instructions and images until told.
    void docRef.current
      ?.getPage(index + 1)
      .then((p) => p.cleanup())
      .catch(() => undefined);
  };

  const readLinks = async (index: number): Promise<void> => {
    if (linksRead.current.has(index)) return;
    linksRead.current.add(index);
    const doc = docRef.current;
    if (!doc) return;
    try {
      const pdfPage = await doc.getPage(index + 1);
      const annotations = (await pdfPage.getAnnotations({ intent: "display" })) as Array<Record<string, unknown>>;
      const found = linkTargets(annotations.map(asLinkAnnotation), pdfPage.getViewport({ scale: 1 }));
      if (found.length > 0 && doc === docRef.current) setLinks((prev) => ({ ...prev, [index]: found }));
    } catch {
      // A page whose links cannot be read keeps its artwork.
    }
  };

  /** This deck's page slots, in order; a slot not yet laid out is null. */
  const slots = () => slotRefs.current.slice(0, docRef.current?.numPages ?? 0);

  const paint = () => {
    const el = scrollRef.current;
    if (!el || !docRef.current) return;
    const viewTop = el.scrollTop;
    const viewBottom = viewTop + el.clientHeight;
    const inView: number[] = [];
    const near: number[] = [];
    slots().forEach((slot, index) => {
      if (!slot) return;
      const top = slot.offsetTop;
      const bottom = top + slot.offsetHeight;
      if (top > viewBottom + RENDER_MARGIN_PX || bottom < viewTop - RENDER_MARGIN_PX) {
        if (top > viewBottom + RELEASE_MARGIN_PX || bottom < viewTop - RELEASE_MARGIN_PX) releasePage(index);
        return;
      }
      if (top < viewBottom && bottom > viewTop) inView.push(index);
      else near.push(index);
    });
    // The library draws on one worker, and every page drawn beside another
    // makes both wait: the current page first, then the rest of the view,
    // then the pages near it.
    const current = currentRef.current - 1;
    const lead = inView.includes(current) ? current : inView[0];
    const rest = inView.filter((index) => index !== lead);
    const draw = (indexes: number[]) =>
      Promise.all(
        indexes.map((index) => {
          void readLinks(index);
          return drawPage(index);
        }),
      );
    void draw(lead === undefined ? [] : [lead])
      .then(() => draw(rest))
      .then(() => draw(near));
  };

  // ---- the current page

  const announce = (p: number) => {
    reportedRef.current = p;
    currentRef.current = p;
    setCurrent(p);
  };

  /** Reports the page under the middle of the view; only ever after a scroll. */
  const report = () => {
    const el = scrollRef.current;
    if (!el) return;
    const bands: PageBand[] = [];
    const all = slots();
    if (all.length === 0) return;
    for (const slot of all) {
      if (!slot) return;
      bands.push({ top: slot.offsetTop, bottom: slot.offsetTop + slot.offsetHeight });
    }
    const index = pageAtCenter(bands, el.scrollTop + el.clientHeight / 2);
    if (index === null || index + 1 === reportedRef.current) return;
    announce(index + 1);
    callbacks.current.onPageChange?.(index + 1);
  };

  /** Puts a page's top at the top of the view. */
  const showPage = (p: number) => {
    const el = scrollRef.current;
    const slot = slotRefs.current[p - 1];
    if (!el || !slot) return;
    let target = slot.offsetTop;
    if (el.scrollHeight > 0) target = Math.min(target, Math.max(0, el.scrollHeight - el.clientHeight));
    // Only a scroll that will really happen is flagged: a flag left set would swallow the rep's next wheel turn.
    if (Math.abs(el.scrollTop - target) >= 1) parkingRef.current = true;
    announce(p);
    el.scrollTop = target;
    paint();
    callbacks.current.onPageChange?.(p);
  };

  const step = (delta: number) => {
    // From the viewer's own page, not the owner's, which may not have come back yet.
    const target = clampPage(currentRef.current + delta, count);
    if (target === currentRef.current) return;
    showPage(target);
  };

  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        paint();
        if (parkingRef.current) {
          parkingRef.current = false;
          return;
        }
        report();
      });
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
    // paint and report read only refs, so the first ones stay right.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasColumn]);

  // Slots took their true heights: put the page that was in view back where it was.
  useLayoutEffect(() => {
    const anchor = anchorRef.current;
    anchorRef.current = null;
    const el = scrollRef.current;
    const slot = anchor ? slotRefs.current[anchor.index] : null;
    if (!anchor || !el || !slot) return;
    let target = Math.max(0, slot.offsetTop - anchor.offset);
    if (el.scrollHeight > 0) target = Math.min(target, Math.max(0, el.scrollHeight - el.clientHeight));
    if (Math.abs(el.scrollTop - target) < 1) return;
    // The viewer's own scroll: the page under the middle has not changed.
    parkingRef.current = true;
    el.scrollTop = target;
  }, [ownSizes]);

  useEffect(() => {
    if (ready) paint();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, count, box, pageSize, ownSizes]);

  // Following the owner's page; the box is watched so that a deck is put on
  // the asked page as soon as it has its first real measurement.
  useEffect(() => {
    if (!ready || count === 0 || box.width <= 0) return;
    const target = clampPage(page, count);
    if (target === reportedRef.current) {
      // The owner asked for a page that does not exist; tell it the one shown.
      if (target !== page) callbacks.current.onPageChange?.(target);
      return;
    }
    showPage(target);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page, ready, count, box]);

  if (error !== null) {
    return (
      <div className="center deck-error">
        <p className="hint">This deck could not be opened.</p>
        <p className="hint dim">{error}</p>
      </div>
    );
  }

  // Room below the last page, so that any page can be parked at the top of the view.
  const last = shapeOf(count - 1);
  const slotHeight = box.width * (last.height / last.width);
  const tail = ready && box.height > 0 ? Math.max(PAGE_GAP_PX, Math.ceil(box.height - slotHeight) + 1) : undefined;

  return (
    <>
      <div
        ref={scrollRef}
        className="deck-scroll"
        role="region"
        tabIndex={0}
        aria-label="Deck pages"
        style={tail !== undefined ? { paddingBottom: tail } : undefined}
      >
        {!ready ? <div className="deck-scroll__loading hint">Loading deck…</div> : null}
        {ready
          ? Array.from({ length: count }, (_, index) => (
              <div
                key={index}
                ref={(el) => {
                  slotRefs.current[index] = el;
                }}
                className="deck-page"
                data-page={index + 1}
                style={{ aspectRatio: `${shapeOf(index).width} / ${shapeOf(index).height}` }}
              >
                {/* Empty until drawn: a canvas's default size would hold a bitmap for every page. */}
                <canvas
                  width={0}
                  height={0}
                  ref={(el) => {
                    canvasRefs.current[index] = el;
                  }}
                />
                {links[index] ? <PageLinks links={links[index]} onLink={(u) => callbacks.current.onLink?.(u)} /> : null}
              </div>
            ))
          : null}
      </div>
      {ready && count > 1 ? (
        <>
          <RefusableButton
            className="deck-nav deck-nav--prev"
            aria-label="Previous page"
            title="Previous page — ← or Page Up"
            refusing={current <= 1}
            onClick={() => step(-1)}
          >
            ‹
          </RefusableButton>
          <RefusableButton
            className="deck-nav deck-nav--next"
            aria-label="Next page"
            title="Next page — → or Page Down"
            refusing={current >= count}
            onClick={() => step(1)}
          >
            ›
          </RefusableButton>
        </>
      ) : null}
    </>
  );
}

/** One page's clickable areas; their labels are worked out once per set of links. */
function PageLinks({ links, onLink }: { links: DeckLink[]; onLink(url: string): void }) {
  const labels = useMemo(() => links.map((link) => classifyLink(link.url).label), [links]);
  return (
    <>
      {links.map((link, i) => (
        <button
          key={i}
          type="button"
          className="deck-link"
          title={labels[i]}
          aria-label={`Open ${labels[i]} link`}
          style={{
            left: `${link.left * 100}%`,
            top: `${link.top * 100}%`,
            width: `${link.width * 100}%`,
            height: `${link.height * 100}%`,
          }}
          onClick={() => onLink(link.url)}
        />
      ))}
    </>
  );
}
