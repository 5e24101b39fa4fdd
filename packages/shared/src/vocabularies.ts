// Controlled vocabularies of the catalogue. The application and the catalogue
// server both read these lists, so every value is spelled once, here.

export const SECTORS = [
  "real-estate",
  "events-activations",
  "digital-transformation",
  "sports",
  "entertainment",
  "healthcare",
  "education-training",
  "web3",
  "tourism-hospitality",
  "marketing-ad-creative",
  "defence",
  "other",
] as const;
export type Sector = (typeof SECTORS)[number];

export const SERVICE_LINES = [
  "motion-design",
  "website-builds",
  "data-dashboards",
  "ux-research",
  "exhibit-fitout",
  "loyalty-programs",
  "online-communities",
  "payments-integration",
  "photo-production",
] as const;
export type ServiceLine = (typeof SERVICE_LINES)[number];

export const REGIONS = ["saudi-arabia", "uae", "gcc-other", "usa", "europe", "apac", "global"] as const;
export type Region = (typeof REGIONS)[number];

export const DELIVERY_TYPES = [
  "campaign-microsite",
  "product-video",
  "brand-portal",
  "analytics-tool",
  "trade-stand",
  "explainer-film",
  "training-module",
  "price-calculator",
  "reporting-suite",
] as const;
export type DeliveryType = (typeof DELIVERY_TYPES)[number];

export const PROJECT_SCALES = [
  "single-unit",
  "building",
  "community",
  "city-mega-project",
  "national-program",
  "brand-campaign",
] as const;
export type ProjectScale = (typeof PROJECT_SCALES)[number];

export const CLIENT_TYPES = [
  "government",
  "developer",
  "enterprise",
  "brand",
  "agency",
  "education",
  "healthcare-provider",
  "sports-club",
] as const;
export type ClientType = (typeof CLIENT_TYPES)[number];

export const AUDIENCE_FITS = ["c-suite", "technical", "procurement", "creative", "end-user"] as const;
export type AudienceFit = (typeof AUDIENCE_FITS)[number];

export const BUDGET_BANDS = ["under-50k", "50k-150k", "150k-500k", "500k-1m", "1m-plus"] as const;
export type BudgetBand = (typeof BUDGET_BANDS)[number];

export const OBJECTIONS = [
  "budget",
  "timeline",
  "roi-unclear",
  "in-house-capability",
  "trust-reference",
  "tech-risk",
  "scope-creep",
  "engagement-uncertain",
] as const;
export type Objection = (typeof OBJECTIONS)[number];

export const PROJECT_STAGES = ["pre-launch", "construction", "pre-sales", "post-handover", "operating"] as const;
export type ProjectStage = (typeof PROJECT_STAGES)[number];

// ---- Signal fields ----

export type SignalKind = "score" | "multi" | "text";

export type SignalFieldDescriptor = {
  key: string;
  label: string;
  kind: SignalKind;
  /** Score fields only: the top of the 1..scale range. */
  scale?: number;
  /** Multi fields only: the vocabulary the values come from. */
  options?: readonly string[];
  usedInMatching: boolean;
  help: string;
};

export const SIGNAL_FIELDS: readonly SignalFieldDescriptor[] = [
  {
    key: "crowdPleaser",
    label: "Crowd pleaser",
    kind: "score",
    scale: 5,
    usedInMatching: true,
    help: "How reliably this lands with a general room. 5 = never fails.",
  },
  {
    key: "dealCloser",
    label: "Deal closer",
    kind: "score",
    scale: 5,
    usedInMatching: true,
    help: "How often this is the thing that actually moves a deal forward.",
  },
  {
    key: "wowFactor",
    label: "Wow factor",
    kind: "score",
    scale: 5,
    usedInMatching: true,
    help: "Pure spectacle. High for openers, irrelevant for depth.",
  },
  {
    key: "technicalDepth",
    label: "Technical depth",
    kind: "score",
    scale: 5,
    usedInMatching: true,
    help: "How much engineering substance there is to talk through.",
  },
  {
    key: "audienceFit",
    label: "Audience fit",
    kind: "multi",
    options: AUDIENCE_FITS,
    usedInMatching: true,
    help: "Which audiences this genuinely works for.",
  },
  {
    key: "answersObjection",
    label: "Answers objection",
    kind: "multi",
    options: OBJECTIONS,
    usedInMatching: true,
    help: "Which objections this asset visibly defuses.",
  },
  {
    key: "budgetBand",
    label: "Budget band",
    kind: "multi",
    options: BUDGET_BANDS,
    usedInMatching: true,
    help: "Which budget band this asset sets expectations for.",
  },
  {
    key: "showWhen",
    label: "Show when",
    kind: "text",
    usedInMatching: false,
    help: "One line, shown in the cockpit. When to reach for this.",
  },
  {
    key: "avoidWhen",
    label: "Avoid when",
    kind: "text",
    usedInMatching: false,
    help: "One line, shown in the cockpit. When this backfires.",
  },
];

// ---- Extendable facets ----

export type FacetKey = "sectors" | "serviceLines" | "regions";

export const FACET_KEYS: readonly FacetKey[] = ["sectors", "serviceLines", "regions"];

export const FACET_LABELS: Readonly<Record<FacetKey, string>> = {
  sectors: "Sector",
  serviceLines: "Service line",
  regions: "Region",
};

export const BUILT_IN_FACETS: Readonly<Record<FacetKey, readonly string[]>> = {
  sectors: SECTORS,
  serviceLines: SERVICE_LINES,
  regions: REGIONS,
};

/** Values a workspace added to each extendable facet (built-in values not included). */
export type AddedFacets = Record<FacetKey, string[]>;

export function emptyAddedFacets(): AddedFacets {
  return { sectors: [], serviceLines: [], regions: [] };
}

export type FacetOption = {
  value: string;
  count: number;
  added: boolean;
};

/**
 * Every value a facet offers, in offering order: built-in, then added, then
 * values items already carry. Carried values are always offered so that a
 * value dropped from the lists stays visible and removable.
 */
export function facetVocabulary(args: {
  facet: FacetKey;
  added?: readonly string[] | null;
  used?: Iterable<string> | null;
}): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const take = (value: string) => {
    if (value === "" || seen.has(value)) return;
    seen.add(value);
    out.push(value);
  };
  for (const v of BUILT_IN_FACETS[args.facet]) take(v);
  for (const v of args.added ?? []) take(v);
  for (const v of args.used ?? []) take(v);
  return out;
}

export function facetOptions(args: {
  facet: FacetKey;
  added?: readonly string[] | null;
  counts?: ReadonlyMap<string, number> | Readonly<Record<string, number>> | null;
}): FacetOption[] {
  const counts = toMap(args.counts);
  const added = new Set(args.added ?? []);
  return facetVocabulary({ facet: args.facet, added: args.added, used: counts.keys() }).map((value) => ({
    value,
    count: counts.get(value) ?? 0,
    added: added.has(value),
  }));
}

function toMap(
  counts: ReadonlyMap<string, number> | Readonly<Record<string, number>> | null | undefined,
): ReadonlyMap<string, number> {
  if (!counts) return new Map();
  if (counts instanceof Map) return counts;
  return new Map(Object.entries(counts as Record<string, number>));
}

/** A value with nothing behind it can be seen but not picked, unless it is the filter in force. */
export function isFacetOptionPickable(option: FacetOption, active: boolean): boolean {
  return active || option.count > 0;
}

/** Display words of a slug: short parts are taken as abbreviations. */
export function humanize(slug: string): string {
  return slug
    .split("-")
    .map((part) => (part.length <= 3 ? part.toUpperCase() : part.charAt(0).toUpperCase() + part.slice(1)))
    .join(" ");
}

// ---- Facet values as the server stores them ----

const FACET_VALUE = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
export const FACET_VALUE_MAX_LENGTH = 48;
export const FACET_VALUE_MESSAGE = "A facet value is lowercase words joined by dashes";

/** True for lower-case ASCII words joined by single hyphens, 1..48 characters. */
export function isFacetValue(value: string): boolean {
  return value.length >= 1 && value.length <= FACET_VALUE_MAX_LENGTH && FACET_VALUE.test(value);
}

// Letters that carry no accent to strip but have a plain spelling.
const PLAIN_LETTERS: Readonly<Record<string, string>> = {
  ß: "ss",
  ẞ: "SS",
  æ: "ae",
  Æ: "AE",
  œ: "oe",
  Œ: "OE",
  ø: "o",
  Ø: "O",
  ł: "l",
  Ł: "L",
  đ: "d",
  Đ: "D",
  ð: "d",
  Ð: "D",
  þ: "th",
  Þ: "TH",
  ı: "i",
};

/**
 * Typed text with its accents folded to their base letters ("Ünïcode Café"
 * reads "Unicode Cafe"), so that a facet value keeps every letter the rep
 * typed instead of losing the accented ones to the slug rule's hyphens.
 */
export function foldAccents(text: string): string {
  return text
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .replace(/[ßẞæÆœŒøØłŁđĐðÐþÞı]/g, (c) => PLAIN_LETTERS[c] ?? c);
}

/**
 * The slug a typed facet value is stored as, or null when nothing usable is
 * left. Accents are folded first ("Café" is cafe); then only A-Z are
 * lower-cased and every other run of characters outside [a-z0-9] becomes one
 * hyphen. The server folds with the table the emitter writes from this rule.
 */
export function facetSlug(text: string): string | null {
  const slug = foldAccents(text)
    .replace(/[A-Z]/g, (c) => c.toLowerCase())
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return isFacetValue(slug) ? slug : null;
}
