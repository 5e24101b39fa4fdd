// The focus rule, watched in every page of every end-to-end test of both builds: after a key or
// a click, the focus must not come to rest on the page's body, on an element that has left the
// page or is not drawn, or (after a key) on one too small to see, while the window has the
// focus. A keyboard user there has lost their place. The page side notes the last action and
// every such rest; the harnesses (browser/harness.ts, desktop/harness/desktop.ts) collect what
// it noted and fail the test, naming the action.

export interface FocusFault {
  /** The last key or click before the focus came to rest: `key Enter on button "Save"`. */
  action: string;
  /** Where the focus rested. */
  where: string;
  /** The page's address. */
  url: string;
}

/** The test's failure for what the watch saw. */
export function focusFaultsMessage(faults: readonly FocusFault[]): string {
  const lines = faults.map((f) => `after ${f.action}: the focus rested on ${f.where} (${f.url})`);
  return `the focus was lost after an action:\n  ${lines.join("\n  ")}`;
}

/**
 * Installs the watch in the page it runs in (once; a second call does nothing). Each fault is
 * kept in `window.__kelvorFocusWatch.faults` and handed to `window[reportName]` when the page
 * has such a function (a Playwright binding). Sent to the page as source: it uses nothing from
 * outside itself.
 */
export function installFocusWatch(reportName: string | null): void {
  type Watch = { faults: FocusFault[] };
  const w = window as unknown as Record<string, unknown> & { __kelvorFocusWatch?: Watch };
  if (w.__kelvorFocusWatch || window.top !== window) return;
  const watch: Watch = { faults: [] };
  w.__kelvorFocusWatch = watch;

  /** How long a lost focus must last to count as resting there: longer than a frame or two. */
  const REST_MS = 150;
  /** How long after an action a lost focus is laid at its door. */
  const WATCH_MS = 10_000;
  const FOCUSABLE = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable='true']";

  const label = (el: Element): string => {
    const name = (el.getAttribute("aria-label") ?? el.textContent ?? el.getAttribute("placeholder") ?? "")
      .trim()
      .replace(/\s+/g, " ")
      .slice(0, 50);
    return `${el.tagName.toLowerCase()}${name ? ` "${name}"` : ""}`;
  };

  // `fromBody`: the action began with the focus on the body (a page with nothing to focus, as
  // the stage window's): leaving it there loses no place.
  type Action = { what: string; at: number; key: boolean; fromBody: boolean };
  let last: Action | null = null;
  let reported: Action | null = null;
  let since: number | null = null;

  addEventListener(
    "keydown",
    (e) => {
      if (["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"].includes(e.key)) return;
      const mods = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.metaKey && "Meta", e.shiftKey && "Shift"].filter(Boolean);
      const on = e.target instanceof Element && e.target !== document.body ? ` on ${label(e.target)}` : "";
      const fromBody = e.target === document.body || e.target === document.documentElement;
      last = { what: `key ${[...mods, e.key].join("+")}${on}`, at: performance.now(), key: true, fromBody };
    },
    true,
  );
  addEventListener(
    "click",
    (e) => {
      // The click a key makes on a button belongs to that key.
      if (e.detail === 0 && last?.key && performance.now() - last.at < 100) return;
      const control = e.target instanceof Element ? e.target.closest(FOCUSABLE) : null;
      // A click on no control puts the focus on the page itself, as the person asked.
      // A click that left the focus where it was (WebKit's on a button) began on the body when the focus was there.
      const fromBody = document.activeElement === document.body || document.activeElement === null;
      last = control ? { what: `click on ${label(control)}`, at: performance.now(), key: false, fromBody } : null;
    },
    true,
  );

  /** What is wrong with where the focus is; null when nothing is. */
  const lost = (action: Action): string | null => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return action.fromBody ? null : "the page's body";
    if (!el.isConnected) return `${label(el)}, which has left the page`;
    const style = getComputedStyle(el);
    if (el.getClientRects().length === 0 || style.visibility === "hidden") return `${label(el)}, which is not drawn`;
    if (!action.key) return null;
    const box = el.getBoundingClientRect();
    if (box.width <= 1 || box.height <= 1 || style.clipPath === "inset(50%)")
      return `${label(el)}, which is drawn too small to see`;
    return null;
  };

  setInterval(() => {
    const now = performance.now();
    const where = last && now - last.at < WATCH_MS && document.hasFocus() ? lost(last) : null;
    if (!where || !last) {
      since = null;
      return;
    }
    since ??= now;
    if (now - since < REST_MS || reported === last) return;
    reported = last;
    const fault: FocusFault = { action: last.what, where, url: location.href };
    watch.faults.push(fault);
    const report = reportName ? w[reportName] : undefined;
    if (typeof report === "function") (report as (f: FocusFault) => void)(fault);
  }, 40);
}

/** Takes the faults the page's watch has kept so far; null when the page has no watch. */
export function takeFocusFaults(): FocusFault[] | null {
  const watch = (window as unknown as { __kelvorFocusWatch?: { faults: FocusFault[] } }).__kelvorFocusWatch;
  if (!watch) return null;
  return watch.faults.splice(0);
}
