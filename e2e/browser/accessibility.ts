// axe-core over a screen of the real interface in Chromium: the WCAG 2.0,
// 2.1 and 2.2 A and AA rules and the best practices, plus the check that a
// control labelled by hand still says what it shows. A few findings come
// from choices the design fixes on purpose (its faint and accent text
// colours on the surfaces it puts them on, a page that does not zoom, for
// the desktop window, and two controls whose names it gives); those are
// listed apart, every one printed, and only they are let through.
import AxeBuilder from "@axe-core/playwright";
import type { Page } from "playwright-core";

const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa", "best-practice"];

/** A finding the design fixes, by rule and by what it is about. */
interface Allowance {
  rule: string;
  /** The design token whose colour the text is drawn in (colour findings)... */
  token?: string;
  /** ...on one of these surfaces, by their tokens. */
  on?: readonly string[];
  /** The element it is about (any other finding). */
  selector?: string;
  why: string;
}

/** The surfaces the design lays text on. */
const SURFACES = ["--bg", "--bg-raised", "--bg-sunken", "--bg-hover"];

export const ALLOWED: readonly Allowance[] = [
  {
    rule: "color-contrast",
    token: "--text-faint",
    on: SURFACES,
    why: "labels, hints and counts are ink at 45 % by design",
  },
  {
    rule: "color-contrast",
    token: "--accent",
    on: [...SURFACES, "--accent-soft"],
    why: "links and accent text are the brand blue by design",
  },
  { rule: "color-contrast", token: "--border-strong", on: SURFACES, why: "the strong border tone, by design" },
  { rule: "meta-viewport", selector: 'meta[name="viewport"]', why: "the page shell fixes maximum-scale=1.0" },
  {
    rule: "label-content-name-mismatch",
    selector: ".guided__slots .slot",
    why: 'a suggested slot is named "Look at {title}" by design',
  },
  {
    rule: "label-content-name-mismatch",
    selector: ".mcard-wrap > .mcard",
    why: "a library card is named by its title alone by design",
  },
];

export interface Finding {
  screen: string;
  rule: string;
  target: string;
  summary: string;
}

/** What one screen's audit found: the design's own findings apart from the faults. */
export interface Audit {
  faults: Finding[];
  allowed: (Finding & { why: string })[];
}

/**
 * The design tokens an element's text is drawn with: its colour, and the
 * surface under it (the nearest background that is not transparent, the
 * page's own when there is none); null where the colour is no such token.
 */
async function colourTokens(
  page: Page,
  selector: string,
  tokens: string[],
): Promise<{ text: string | null; surface: string | null }> {
  return page.evaluate(
    ({ selector, tokens }) => {
      const el = document.querySelector(selector);
      if (!el) return { text: null, surface: null };
      const probe = document.createElement("span");
      document.body.append(probe);
      const tokenOf = (colour: string) => {
        for (const token of tokens) {
          probe.style.color = `var(${token})`;
          if (getComputedStyle(probe).color === colour) return token;
        }
        return null;
      };
      try {
        let ground: Element | null = el;
        let surface = "";
        for (; ground; ground = ground.parentElement) {
          const colour = getComputedStyle(ground).backgroundColor;
          if (colour !== "rgba(0, 0, 0, 0)" && colour !== "transparent") {
            surface = colour;
            break;
          }
        }
        return { text: tokenOf(getComputedStyle(el).color), surface: surface ? tokenOf(surface) : "--bg" };
      } finally {
        probe.remove();
      }
    },
    { selector, tokens },
  );
}

/** Runs axe over what `page` shows now; `screen` names it in the report. */
export async function audit(page: Page, screen: string): Promise<Audit> {
  const results = await new AxeBuilder({ page })
    .withTags(TAGS)
    .options({ rules: { "label-content-name-mismatch": { enabled: true } } })
    .analyze();
  const out: Audit = { faults: [], allowed: [] };
  const tokens = [...new Set(ALLOWED.flatMap((a) => (a.token ? [a.token, ...(a.on ?? [])] : [])))];
  for (const violation of results.violations) {
    for (const node of violation.nodes) {
      const target = node.target.map(String).join(" ");
      const finding: Finding = {
        screen,
        rule: violation.id,
        target,
        summary: (node.failureSummary ?? violation.help).replace(/\s+/g, " ").trim(),
      };
      const colours = violation.id === "color-contrast" ? await colourTokens(page, target, tokens) : null;
      let allowance: Allowance | undefined;
      for (const a of ALLOWED) {
        if (a.rule !== violation.id) continue;
        const fits = a.token
          ? a.token === colours?.text && (a.on ?? []).includes(colours.surface ?? "")
          : await elementMatches(page, target, a.selector!);
        if (fits) {
          allowance = a;
          break;
        }
      }
      if (allowance) {
        const drawn = colours ? ` (${colours.text} on ${colours.surface})` : "";
        out.allowed.push({ ...finding, why: `${allowance.why}${drawn}` });
      }
      else out.faults.push(finding);
    }
  }
  return out;
}

/** Whether the element axe points at is one the allowance names. */
function elementMatches(page: Page, target: string, selector: string): Promise<boolean> {
  return page.evaluate(
    ({ target, selector }) => document.querySelector(target)?.matches(selector) ?? false,
    { target, selector },
  );
}

/** One line per finding, for a failure message or the printed list. */
export function describe(findings: readonly (Finding & { why?: string })[]): string {
  return findings
    .map((f) => `  [${f.screen}] ${f.rule} at ${f.target}${f.why ? ` — ${f.why}` : `: ${f.summary}`}`)
    .join("\n");
}

/** The contrast ratio of two opaque CSS colours as `getComputedStyle` writes them ("rgb(r, g, b)"). */
export function contrastRatio(a: string, b: string): number {
  const luminance = (colour: string) => {
    const [r, g, b] = (colour.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
  };
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light! + 0.05) / (dark! + 0.05);
}
