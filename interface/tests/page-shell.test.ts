// The page shell, the style sheet, the font and the brand marks, checked as
// shipped: the source page, the built page and the files the build embeds.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const ROOT = resolve(__dirname, "..");
const read = (path: string) => readFileSync(join(ROOT, path), "utf8");

function parsePage(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

describe("index.html", () => {
  const html = read("index.html");
  const doc = parsePage(html);

  it("is the neutral page in its fixed order, with nothing inline", () => {
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0, maximum-scale=1.0",
    );
    expect(doc.title).toBe("Kelvor Zuzozeviz");
    expect(doc.querySelectorAll("title")).toHaveLength(1);

    // The reason for the neutral title stays in the page, ahead of the title.
    const comment = html.indexOf("<!--");
    expect(comment).toBeGreaterThan(-1);
    expect(comment).toBeLessThan(html.indexOf("<title>"));
    expect(html.slice(comment, html.indexOf("-->"))).toMatch(/window pickers[\s\S]*client name/);

    const scripts = doc.querySelectorAll("script");
    expect(scripts).toHaveLength(1);
    expect(scripts[0].type).toBe("module");
    expect(scripts[0].getAttribute("src")).toBe("/src/main.tsx");
    expect(scripts[0].textContent?.trim()).toBe("");
    expect(html.indexOf("<script")).toBeGreaterThan(html.indexOf("<title>"));

    expect(doc.querySelectorAll("style, [style]")).toHaveLength(0);
    expect(doc.body.children).toHaveLength(1);
    const root = doc.body.firstElementChild!;
    expect(root.id).toBe("root");
    expect(root.childNodes).toHaveLength(0);
  });
});

describe("the built page", () => {
  let out = "";
  let page: Document;
  let css = "";

  beforeAll(async () => {
    out = mkdtempSync(join(tmpdir(), "kelvor-page-"));
    await build({
      root: ROOT,
      configFile: join(ROOT, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir: out, emptyOutDir: true, sourcemap: false },
    });
    page = parsePage(readFileSync(join(out, "index.html"), "utf8"));
    const sheets = readdirSync(join(out, "assets")).filter((f) => f.endsWith(".css"));
    expect(sheets).toHaveLength(1);
    css = readFileSync(join(out, "assets", sheets[0]), "utf8");
  }, 120_000);

  afterAll(() => {
    if (out) rmSync(out, { recursive: true, force: true });
  });

  it("loads one module and one style sheet, both in anonymous cross-origin mode", () => {
    const scripts = [...page.querySelectorAll("script")];
    expect(scripts).toHaveLength(1);
    expect(scripts[0].type).toBe("module");
    expect(scripts[0].getAttribute("crossorigin")).toBe("");
    expect(scripts[0].getAttribute("src")).toMatch(/^\/assets\/index-[\w-]+\.js$/);
    const links = [...page.querySelectorAll('link[rel="stylesheet"]')];
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute("crossorigin")).toBe("");
    expect(links[0].getAttribute("href")).toMatch(/^\/assets\/index-[\w-]+\.css$/);
    expect(page.querySelectorAll("style, [style]")).toHaveLength(0);
  });

  it("embeds the font and the marks, and the sheet fetches nothing from outside", () => {
    for (const file of ["fonts/manrope-latin.woff2", "brand/kelvor-logo.svg", "brand/kelvor-mark.svg"])
      expect(existsSync(join(out, file)), file).toBe(true);
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)/g)].map((m) => m[1]);
    expect(urls).toEqual(["/fonts/manrope-latin.woff2"]);
    expect(css).not.toMatch(/@import/);
    expect(css).not.toMatch(/https?:\/\//);
  });
});

describe("styles.css", () => {
  const style = document.createElement("style");
  style.textContent = read("src/styles.css");
  document.head.append(style);
  const rules = [...style.sheet!.cssRules];
  const styleRules = (list: CSSRule[]) => list.filter((r): r is CSSStyleRule => r instanceof CSSStyleRule);
  const find = (list: CSSRule[], selector: string) =>
    styleRules(list).filter((r) => r.selectorText.split(",").some((s) => s.trim() === selector));
  const prop = (list: CSSRule[], selector: string, name: string) => {
    const values = find(list, selector)
      .map((r) => r.style.getPropertyValue(name))
      .filter(Boolean);
    return values.at(-1)?.replace(/\s+/g, "").toLowerCase();
  };
  const media = (query: string) => {
    const rule = rules.find((r) => r instanceof CSSMediaRule && r.media.mediaText === query);
    expect(rule, query).toBeDefined();
    return [...(rule as CSSMediaRule).cssRules];
  };

  it("declares every design token on the root with the dark scheme", () => {
    const ink = (alpha: string) => `rgba(229,239,255,${alpha})`;
    const tokens: Record<string, string> = {
      "color-scheme": "dark",
      "--brand-navy": "#000a19",
      "--brand-panel": "#040e1c",
      "--brand-ink": "#e5efff",
      "--brand-blue": "#0063ff",
      "--brand-cyan": "#00faff",
      "--bg": "var(--brand-navy)",
      "--bg-raised": "var(--brand-panel)",
      "--text": "var(--brand-ink)",
      "--bg-sunken": ink("0.06"),
      "--bg-hover": ink("0.11"),
      "--bg-active": ink("0.18"),
      "--border": ink("0.12"),
      "--border-strong": ink("0.24"),
      "--text-dim": ink("0.66"),
      "--text-faint": ink("0.45"),
      "--accent": "var(--brand-blue)",
      "--primary": "var(--brand-blue)",
      "--accent-soft": "rgba(0,99,255,0.18)",
      "--primary-text": "#ffffff",
      "--danger": "#ff7089",
      "--danger-soft": "rgba(255,112,137,0.14)",
      "--warn": "#ffc266",
      "--warn-soft": "rgba(255,194,102,0.14)",
      "--ok": "#3ce0a5",
      "--ok-soft": "rgba(60,224,165,0.14)",
      "--info": "#6cb8ff",
      "--info-soft": "rgba(108,184,255,0.14)",
      "--radius": "12px",
      "--radius-sm": "8px",
      "--radius-pill": "999px",
      "--shadow-raised": "02px4pxrgba(0,0,0,0.4),012px32pxrgba(0,0,0,0.45)",
      "--shadow-card": "02px8pxrgba(0,0,0,0.35)",
      "--font-sans":
        '"manrope",-apple-system,blinkmacsystemfont,"segoeui",roboto,helvetica,arial,sans-serif',
      "--mono": "ui-monospace,sfmono-regular,menlo,consolas,monospace",
      "--rail": "232px",
      "--rail-collapsed": "76px",
      "--appbar": "60px",
    };
    for (const [name, value] of Object.entries(tokens)) expect(prop(rules, ":root", name), name).toBe(value);
  });

  it("declares the font from the embedded file only, for weights 400 to 800 with swap", () => {
    const text = read("src/styles.css");
    const faces = text.match(/@font-face\s*{[^}]*}/g) ?? [];
    expect(faces).toHaveLength(1);
    expect(faces[0]).toMatch(/font-family:\s*"Manrope"/);
    expect(faces[0]).toMatch(/font-weight:\s*400 800;/);
    expect(faces[0]).toMatch(/font-display:\s*swap;/);
    expect(faces[0]).toMatch(/src:\s*url\("\/fonts\/manrope-latin\.woff2"\) format\("woff2"\);/);
    expect([...text.matchAll(/url\(/g)]).toHaveLength(1);
    expect(prop(rules, "body", "font-family")).toBe("var(--font-sans)");
  });

  it("sets the type scale", () => {
    expect(prop(rules, "body", "font-size")).toBe("14px");
    expect(prop(rules, "body", "line-height")).toBe("1.5");
    for (const [h, size] of [["h1", "24px"], ["h2", "17px"], ["h3", "14px"]]) {
      expect(prop(rules, h, "font-size"), h).toBe(size);
      expect(prop(rules, h, "font-weight"), h).toBe("600");
      expect(prop(rules, h, "letter-spacing"), h).toBe("-0.02em");
    }
    for (const selector of [".label", "th", ".stat__label"]) {
      expect(prop(rules, selector, "font-size"), selector).toBe("11px");
      expect(prop(rules, selector, "text-transform"), selector).toBe("uppercase");
      expect(prop(rules, selector, "font-weight"), selector).toBe("700");
    }
    expect(prop(rules, ".hint", "font-size")).toBe("12.5px");
    expect(prop(rules, "td", "font-size")).toBe("13.5px");
    expect(prop(rules, ".badge", "font-size")).toBe("11.5px");
    expect(prop(rules, ".stat__value", "font-size")).toBe("30px");
    expect(prop(rules, ".stat__value", "font-variant-numeric")).toBe("tabular-nums");
  });

  it("stacks the layers in the fixed order", () => {
    const layers: [string, string][] = [
      [".chipbar", "20"],
      [".appbar", "30"],
      [".mirrorpanel", "40"],
      [".updatepanel", "40"],
      [".snackbar", "60"],
      [".modal-backdrop", "80"],
      [".stage-media", "4"],
      [".deck-nav", "4"],
      [".stage__stale", "5"],
      [".stage__refusal", "5"],
      [".stage-player", "20"],
    ];
    for (const [selector, z] of layers) expect(prop(rules, selector, "z-index"), selector).toBe(z);
  });

  it("keeps the snackbar in its corner and narrower than 440px and the window less 40px", () => {
    expect(prop(rules, ".snackbar", "position")).toBe("fixed");
    expect(prop(rules, ".snackbar", "left")).toBe("20px");
    expect(prop(rules, ".snackbar", "bottom")).toBe("20px");
    expect(prop(rules, ".snackbar", "max-width")).toBe("min(440px,calc(100vw-40px))");
  });

  it("changes at the three breakpoints", () => {
    expect(prop(rules, ".main", "padding")).toBe("var(--main-pad-top)var(--main-pad-x)var(--main-pad-bottom)");
    expect(
      ["--main-pad-top", "--main-pad-x", "--main-pad-bottom"].map((v) => prop(rules, ".main", v)),
    ).toEqual(["22px", "28px", "72px"]);
    const narrow = media("(max-width: 720px)");
    expect(
      ["--main-pad-top", "--main-pad-x", "--main-pad-bottom"].map((v) => prop(narrow, ".main", v)),
    ).toEqual(["16px", "14px", "64px"]);
    expect(prop(media("(max-width: 860px)"), ".appbar__scope", "display")).toBe("none");
    expect(prop(rules, ".watch", "grid-template-columns")).toBe("minmax(0,1fr)384px");
    expect(prop(media("(max-width: 1180px)"), ".watch", "grid-template-columns")).toBe("minmax(0,1fr)");
  });

  it("names every class by the naming rule", () => {
    const name = /^[a-z][a-z0-9]*(-[a-z0-9]+)*(__[a-z0-9]+(-[a-z0-9]+)*)?(--[a-z0-9]+(-[a-z0-9]+)*)?$/;
    const all = (list: CSSRule[]): CSSStyleRule[] =>
      list.flatMap((r) => (r instanceof CSSStyleRule ? [r] : "cssRules" in r ? all([...(r as CSSGroupingRule).cssRules]) : []));
    const classes = new Set(
      all(rules).flatMap((r) => [...r.selectorText.replace(/\[[^\]]*\]/g, "").matchAll(/\.([\w-]+)/g)].map((m) => m[1])),
    );
    expect(classes.size).toBeGreaterThan(50);
    expect([...classes].filter((c) => !name.test(c))).toEqual([]);
  });
});

// The variation axes of a WOFF2 font, read from its `fvar` table.
function woff2Axes(bytes: Buffer): Record<string, [number, number]> {
  // Tag order of the format's known-table index, up to `fvar` (47).
  const known = (
    "cmap head hhea hmtx maxp name OS/2 post cvt_ fpgm glyf loca prep CFF_ VORG EBDT EBLC gasp hdmx kern " +
    "LTSH PCLT VDMX vhea vmtx BASE GDEF GPOS GSUB EBSC JSTF MATH CBDT CBLC COLR CPAL SVG_ sbix acnt avar " +
    "bdat bloc bsln cvar fdsc feat fmtx fvar"
  ).split(" ");
  expect(bytes.toString("latin1", 0, 4)).toBe("wOF2");
  const tableCount = bytes.readUInt16BE(12);
  const compressedSize = bytes.readUInt32BE(20);
  let at = 48;
  const base128 = () => {
    let value = 0;
    for (let i = 0; i < 5; i++) {
      const b = bytes[at++];
      value = value * 128 + (b & 0x7f);
      if (!(b & 0x80)) return value;
    }
    throw new Error("bad UIntBase128");
  };
  const tables: { tag: string; length: number }[] = [];
  for (let i = 0; i < tableCount; i++) {
    const flags = bytes[at++];
    const index = flags & 0x3f;
    const tag = index === 63 ? bytes.toString("latin1", at, (at += 4)) : known[index] ?? `#${index}`;
    const version = flags >> 6;
    const original = base128();
    const transformed = tag === "glyf" || tag === "loca" ? version === 0 : version !== 0;
    tables.push({ tag, length: transformed ? base128() : original });
  }
  const data = brotliDecompressSync(bytes.subarray(at, at + compressedSize));
  expect(tables.reduce((sum, t) => sum + t.length, 0)).toBe(data.length);
  let offset = 0;
  for (const t of tables) {
    if (t.tag === "fvar") {
      const fvar = data.subarray(offset, offset + t.length);
      const axesAt = fvar.readUInt16BE(4);
      const count = fvar.readUInt16BE(8);
      const size = fvar.readUInt16BE(10);
      const axes: Record<string, [number, number]> = {};
      for (let i = 0; i < count; i++) {
        const a = axesAt + i * size;
        axes[fvar.toString("latin1", a, a + 4)] = [fvar.readInt32BE(a + 4) / 65536, fvar.readInt32BE(a + 12) / 65536];
      }
      return axes;
    }
    offset += t.length;
  }
  return {};
}

describe("public files", () => {
  it("ship Manrope as one variable WOFF2 with a weight axis from 200 to 800, licence beside it", () => {
    const font = readFileSync(join(ROOT, "public/fonts/manrope-latin.woff2"));
    expect(woff2Axes(font)).toEqual({ wght: [200, 800] });
    expect(readdirSync(join(ROOT, "public/fonts")).filter((f) => /\.(woff2?|ttf|otf)$/.test(f))).toEqual([
      "manrope-latin.woff2",
    ]);
    expect(read("public/fonts/LICENSE-manrope.txt")).toMatch(/SIL Open Font License, Version 1\.1/);
  });

  it("draw the marks at their sizes, in the brand gradient, with the name in outlines", () => {
    const svg = (path: string) =>
      new DOMParser().parseFromString(read(path), "image/svg+xml").documentElement;
    const logo = svg("public/brand/kelvor-logo.svg");
    const mark = svg("public/brand/kelvor-mark.svg");
    expect(logo.getAttribute("viewBox")).toBe("0 0 169 40");
    expect(mark.getAttribute("viewBox")).toBe("0 0 44 44");
    expect([mark.getAttribute("width"), mark.getAttribute("height")]).toEqual(["1024", "1024"]);
    for (const s of [logo, mark]) {
      const stops = [...s.querySelectorAll("linearGradient stop")].map((e) => [
        e.getAttribute("offset"),
        e.getAttribute("stop-color")?.toUpperCase(),
      ]);
      expect(stops).toEqual([
        ["0", "#00FAFF"],
        ["0.54", "#0063FF"],
        ["1", "#070D1E"],
      ]);
      // Outlines only: no text to depend on a font, nothing fetched.
      expect(s.querySelectorAll("text, image, use, style, script")).toHaveLength(0);
    }
    expect([...logo.querySelectorAll("path")].map((p) => p.getAttribute("fill")?.toUpperCase())).toContain(
      "#E5EFFF",
    );
  });
});
