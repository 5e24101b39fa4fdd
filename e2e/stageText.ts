// A recorder of the words on the stage page, for both builds' presenting
// scenarios: what the client's screen read between Present and the item's
// first paint. It runs inside the page (a script put at the top of the
// pop-up's page in Chromium, a script run in the page built ahead in the
// shell), so it must not reach outside itself.

/** The stage's element once it draws an item rather than black. */
export const ITEM_ON_STAGE = ".stage[data-stage]:not([data-stage='blank'])";

export interface StageTextLog {
  /** The page's text at each change of its document and each frame, until the item appeared. */
  samples: string[];
  /** The item's element appeared; sampling stopped then. */
  itemSeen: boolean;
}

/**
 * Samples the stage page's text from now until `itemSelector` matches: at
 * once, at every change of the document (a node, an attribute or a text
 * changed) and at every animation frame. Does nothing in a page that is not
 * the stage. The log is `window.__stageText`.
 */
export function recordStageText(itemSelector: string): void {
  const page = window as unknown as { __KELVOR_STAGE__?: unknown; __stageText?: StageTextLog };
  if (page.__KELVOR_STAGE__ !== true && !new URLSearchParams(location.search).has("stage")) return;
  const log: StageTextLog = { samples: [], itemSeen: false };
  page.__stageText = log;
  const sample = () => {
    if (log.itemSeen) return;
    if (document.querySelector(itemSelector)) {
      log.itemSeen = true;
      observer.disconnect();
      return;
    }
    log.samples.push(document.body?.innerText ?? "");
  };
  const observer = new MutationObserver(sample);
  observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  const frame = () => {
    sample();
    if (!log.itemSeen) requestAnimationFrame(frame);
  };
  frame();
}

/**
 * The recorder as an inline script to put at the top of a stage page's head,
 * where it runs before the page's own module script.
 */
export function recorderScript(itemSelector: string): string {
  return `<script>(${recordStageText.toString()})(${JSON.stringify(itemSelector)});</script>`;
}

/** The log in the page, or null when nothing was recorded there. */
export function readStageText(): StageTextLog | null {
  return (window as unknown as { __stageText?: StageTextLog }).__stageText ?? null;
}

/** The samples that held any word, for an assertion that there are none. */
export function wordsIn(log: StageTextLog): string[] {
  return log.samples.filter((text) => text.trim() !== "");
}
