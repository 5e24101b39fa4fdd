// The deck viewer's page arithmetic: how wide a page is drawn, which page is
// under the middle of the view, and which page a request really means.

export interface Size {
  width: number;
  height: number;
}

/** A page's vertical extent inside the scroll column. */
export interface PageBand {
  top: number;
  bottom: number;
}

/** Pages this far outside the viewport are drawn early, so a flick of the wheel finds them ready. */
export const RENDER_MARGIN_PX = 900;
/** Page bitmaps are never drawn denser than this, whatever the display says. */
export const MAX_PIXEL_RATIO = 2;

/**
 * The scale that fits a page to the width of a box, or null when either has
 * no size: a box that cannot be measured is never drawn at a fallback size.
 * The box's height does not matter, since pages stack in a scroll column.
 */
export function fitScale(box: Size, page: Size): number | null {
  if (!(box.width > 0) || !(page.width > 0) || !(page.height > 0)) return null;
  return box.width / page.width;
}

/**
 * The index of the band under `center`; in a gap between pages, the nearest
 * band, the earlier one on a tie. Null without bands.
 */
export function pageAtCenter(bands: readonly PageBand[], center: number): number | null {
  if (bands.length === 0) return null;
  let nearest = 0;
  let best = Number.POSITIVE_INFINITY;
  for (let i = 0; i < bands.length; i += 1) {
    const { top, bottom } = bands[i]!;
    if (top <= center && center < bottom) return i;
    const distance = center < top ? top - center : center - bottom;
    if (distance < best) {
      best = distance;
      nearest = i;
    }
  }
  return nearest;
}

/** A page that exists: rounded to the nearest whole page (halves up), between 1 and the count. */
export function clampPage(page: number, count: number): number {
  if (!Number.isFinite(page)) return 1;
  if (!Number.isFinite(count) || count < 1) return 1;
  return Math.min(Math.max(Math.round(page), 1), Math.floor(count));
}

/** A page that arrives for the item on show is kept; for any other item, the deck opens on page 1. */
export function pageForArrival(arrivingItemId: string | null, arrivingPage: number, itemIdOnShow: string | null): number {
  return arrivingItemId === itemIdOnShow ? arrivingPage : 1;
}

/**
 * A drawn page this far outside the viewport gives its bitmap back, so that
 * reading through a long deck holds bitmaps for the pages around the view
 * only, not for every page once seen. Twice the drawing margin, so that
 * turning back a little never redraws.
 */
export const RELEASE_MARGIN_PX = 2 * RENDER_MARGIN_PX;
