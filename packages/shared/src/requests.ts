// The rules the catalogue server applies to each request body, written once
// here and emitted as JSON Schema (draft-07) files for the server's validator.
// The application never runs them over a body: its forms check the same bounds
// in their own code before sending.
//
// Three annotations exist only in this source and are stripped on emission:
// `x-messages` (keyword, or "*" for any, to the sentence the server answers),
// `x-check` (a rule that no schema keyword can express, which the server runs
// in code) and `x-trim` (a text field whose white space at either end is cut
// off before any rule runs). Each becomes a table of its own in the emitted
// files.

import { EMAIL_MAX_LENGTH, EMAIL_MESSAGE, EMAIL_PATTERN, EMAIL_REQUIRED_MESSAGE } from "./email";
import {
  PASSWORD_BLOCKLIST,
  PASSWORD_MAX_LENGTH,
  PASSWORD_MIN_LENGTH,
  PASSWORD_PERSONAL_FLOORS,
  PASSWORD_RULES,
} from "./password";
import {
  ARTIFACT_ROLES,
  ITEM_FACET_FIELDS,
  ITEM_KINDS,
  ITEM_STATUSES,
  RUN_OF_SHOW_ARCS,
  USER_ROLES,
  type ItemFacetField,
} from "./records";
import { ROLE_LABELS, ROLE_RANKS } from "./roles";
import { accentFolds, invisibleRanges, isBlankText } from "./text";
import {
  AUDIENCE_FITS,
  BUDGET_BANDS,
  CLIENT_TYPES,
  DELIVERY_TYPES,
  FACET_KEYS,
  FACET_VALUE_MAX_LENGTH,
  FACET_VALUE_MESSAGE,
  OBJECTIONS,
  PROJECT_SCALES,
  PROJECT_STAGES,
  REGIONS,
  SECTORS,
  SERVICE_LINES,
  SIGNAL_FIELDS,
} from "./vocabularies";

export type JsonSchema = { [keyword: string]: unknown };

/** Rules that live in code on both sides, keyed by the `x-check` annotation. */
export type CodeCheck = "password" | "email" | "visible";

/** Platforms a sign-in may report; "linux" is the desktop build on Linux. */
export const SIGN_IN_PLATFORMS = ["windows", "macos", "linux", "web"] as const;
export type SignInPlatform = (typeof SIGN_IN_PLATFORMS)[number];

// ---- small builders, so every bound reads as the rule it is ----

const string = (min?: number, max?: number): JsonSchema => ({
  type: "string",
  ...(min !== undefined && min > 0 ? { minLength: min } : {}),
  ...(max !== undefined ? { maxLength: max } : {}),
});
const whole = (min?: number, max?: number): JsonSchema => ({
  type: "integer",
  ...(min !== undefined ? { minimum: min } : {}),
  ...(max !== undefined ? { maximum: max } : {}),
});
const boolean = (): JsonSchema => ({ type: "boolean" });
const orNull = (schema: JsonSchema): JsonSchema => {
  if (typeof schema.type !== "string") throw new Error("only a schema of one type can be made nullable");
  return { ...schema, type: [schema.type, "null"] };
};
const oneOf = (values: readonly (string | number | null)[]): JsonSchema => ({ enum: [...values] });
const list = (items: JsonSchema, min?: number, max?: number): JsonSchema => ({
  type: "array",
  items,
  ...(min !== undefined ? { minItems: min } : {}),
  ...(max !== undefined ? { maxItems: max } : {}),
});
const ref = (file: string): JsonSchema => ({ $ref: file });
const withDefault = (schema: JsonSchema, value: unknown): JsonSchema => ({ ...schema, default: value });
const withMessages = (schema: JsonSchema, messages: Record<string, string>): JsonSchema => ({
  ...schema,
  "x-messages": messages,
});
/** A text field compared and stored without the white space at its ends. */
const trimmed = (schema: JsonSchema): JsonSchema => ({ ...schema, "x-trim": true });
const object = (properties: Record<string, JsonSchema>, required: string[] = []): JsonSchema => ({
  type: "object",
  ...(required.length > 0 ? { required } : {}),
  properties,
});

const FACET_VALUE_PATTERN = "^[a-z0-9]+(-[a-z0-9]+)*$";

// ---- an item's title and a version's changelog, with the words both sides use ----

export const TITLE_MAX_LENGTH = 200;
export const TITLE_REQUIRED_MESSAGE = "A title is required";
export const TITLE_TOO_LONG_MESSAGE = "That title is too long";
export const CHANGELOG_MIN_LENGTH = 3;
export const CHANGELOG_MAX_LENGTH = 1000;
export const CHANGELOG_TOO_SHORT_MESSAGE = "Say what changed, in 3 characters or more";
export const CHANGELOG_TOO_LONG_MESSAGE = "That changelog is too long";
/** An upload of no bytes: the file holds nothing to present. */
export const EMPTY_FILE_MESSAGE = "This file is empty.";
/** An upload whose file has no name, which is what tells its kind before anything else. */
export const NAMELESS_FILE_MESSAGE =
  "This file has no name. Give it one that ends in its usual extension (.mp4, .png, .pdf) and upload it again.";

/** Code points, as the server's rules count them. */
const characters = (text: string) => [...text].length;

/**
 * Why a title cannot be saved, once trimmed as the server trims it; null when it can. A
 * title of invisible characters only (zero-width spaces, a lone accent) is a blank one.
 */
export function titleRefusal(title: string): string | null {
  const text = title.trim();
  if (isBlankText(text)) return TITLE_REQUIRED_MESSAGE;
  return characters(text) > TITLE_MAX_LENGTH ? TITLE_TOO_LONG_MESSAGE : null;
}

/** Why a changelog cannot open a version, once trimmed; null when it can. */
export function changelogRefusal(changelog: string): string | null {
  const text = changelog.trim();
  if (isBlankText(text) || characters(text) < CHANGELOG_MIN_LENGTH) return CHANGELOG_TOO_SHORT_MESSAGE;
  return characters(text) > CHANGELOG_MAX_LENGTH ? CHANGELOG_TOO_LONG_MESSAGE : null;
}

/** A text field that must show something: one made only of invisible characters is refused. */
const visible = (schema: JsonSchema): JsonSchema => ({ ...schema, "x-check": "visible" });

const itemTitle = trimmed(
  visible(
    withMessages(string(1, TITLE_MAX_LENGTH), {
      required: TITLE_REQUIRED_MESSAGE,
      minLength: TITLE_REQUIRED_MESSAGE,
      visible: TITLE_REQUIRED_MESSAGE,
      maxLength: TITLE_TOO_LONG_MESSAGE,
    }),
  ),
);
const changelog = trimmed(
  visible(
    withMessages(string(CHANGELOG_MIN_LENGTH, CHANGELOG_MAX_LENGTH), {
      required: CHANGELOG_TOO_SHORT_MESSAGE,
      minLength: CHANGELOG_TOO_SHORT_MESSAGE,
      visible: CHANGELOG_TOO_SHORT_MESSAGE,
      maxLength: CHANGELOG_TOO_LONG_MESSAGE,
    }),
  ),
);

// ---- building blocks ----

const facetValue = withMessages(
  { type: "string", minLength: 1, maxLength: FACET_VALUE_MAX_LENGTH, pattern: FACET_VALUE_PATTERN },
  { "*": FACET_VALUE_MESSAGE },
);

function signalProperties(withDefaults: boolean): Record<string, JsonSchema> {
  const d = (schema: JsonSchema, value: unknown) => (withDefaults ? withDefault(schema, value) : schema);
  return {
    crowdPleaser: d(ref(BLOCK_FILES.score), null),
    dealCloser: d(ref(BLOCK_FILES.score), null),
    wowFactor: d(ref(BLOCK_FILES.score), null),
    technicalDepth: d(ref(BLOCK_FILES.score), null),
    audienceFit: d(list(oneOf(AUDIENCE_FITS)), []),
    answersObjection: d(list(oneOf(OBJECTIONS)), []),
    budgetBand: d(list(oneOf(BUDGET_BANDS)), []),
    showWhen: d(orNull(string(0, 280)), null),
    avoidWhen: d(orNull(string(0, 280)), null),
  };
}

/** Values one facet list of an item may hold at most (the server also drops repeats). */
export const FACET_LIST_MAX_ITEMS = 32;

/** A meeting's length in whole minutes, as a suggestion request accepts it. */
export const MEETING_MINUTES_MIN = 5;
export const MEETING_MINUTES_MAX = 480;

function facetProperties(withDefaults: boolean): Record<ItemFacetField, JsonSchema> {
  const d = (schema: JsonSchema) => (withDefaults ? withDefault(schema, []) : schema);
  const facetList = (items: JsonSchema) => d(list(items, undefined, FACET_LIST_MAX_ITEMS));
  return {
    sectors: facetList(ref(BLOCK_FILES.facetValue)),
    serviceLines: facetList(ref(BLOCK_FILES.facetValue)),
    regions: facetList(ref(BLOCK_FILES.facetValue)),
    deliveryTypes: facetList(oneOf(DELIVERY_TYPES)),
    projectScales: facetList(oneOf(PROJECT_SCALES)),
    clientTypes: facetList(oneOf(CLIENT_TYPES)),
    years: facetList(whole(2000, 2100)),
  };
}

export const BLOCK_FILES = {
  facetValue: "block.facet-value.json",
  facetValueOrNull: "block.facet-value-or-null.json",
  score: "block.score.json",
  signals: "block.signals.json",
  facets: "block.facets.json",
  tags: "block.tags.json",
  buyerContext: "block.buyer-context.json",
  password: "block.password.json",
  email: "block.email.json",
} as const;

/** Building blocks by file name; request schemas refer to them by relative `$ref`. */
export const SCHEMA_BLOCKS: Readonly<Record<string, JsonSchema>> = {
  [BLOCK_FILES.facetValue]: facetValue,
  [BLOCK_FILES.facetValueOrNull]: orNull(facetValue),
  [BLOCK_FILES.score]: orNull(whole(1, 5)),
  [BLOCK_FILES.signals]: object(signalProperties(true)),
  [BLOCK_FILES.facets]: object(facetProperties(true)),
  [BLOCK_FILES.tags]: object({ facets: ref(BLOCK_FILES.facets), signals: ref(BLOCK_FILES.signals) }, [
    "facets",
    "signals",
  ]),
  [BLOCK_FILES.buyerContext]: object({
    sector: withDefault(ref(BLOCK_FILES.facetValueOrNull), null),
    serviceLine: withDefault(ref(BLOCK_FILES.facetValueOrNull), null),
    region: withDefault(ref(BLOCK_FILES.facetValueOrNull), null),
    audience: withDefault(oneOf([...AUDIENCE_FITS, null]), null),
    projectStage: withDefault(oneOf([...PROJECT_STAGES, null]), null),
    budgetBand: withDefault(oneOf([...BUDGET_BANDS, null]), null),
    objections: withDefault(list(oneOf(OBJECTIONS)), []),
    meetingMinutes: withDefault(whole(MEETING_MINUTES_MIN, MEETING_MINUTES_MAX), 30),
  }),
  // The policy counts UTF-16 code units and needs the owner and the blocklist,
  // which no schema keyword can express: the server checks it in code.
  [BLOCK_FILES.password]: { type: "string", "x-check": "password" },
  // An empty address is a missing one, and is told so; every other failure is its shape.
  [BLOCK_FILES.email]: withMessages(
    { type: "string", minLength: 1, maxLength: EMAIL_MAX_LENGTH, pattern: EMAIL_PATTERN, "x-check": "email" },
    { required: EMAIL_REQUIRED_MESSAGE, minLength: EMAIL_REQUIRED_MESSAGE, "*": EMAIL_MESSAGE },
  ),
};

// ---- requests ----

export type RequestRule = {
  /** Method and address the rule applies to; null for bodies no route accepts yet. */
  method: "POST" | "PATCH" | "DELETE" | null;
  route: string | null;
  schema: JsonSchema;
  /** For password checks that know the owner from the body: the fields holding the owner's details. */
  passwordOwner?: { email: string; name: string };
};

const slot = object(
  {
    itemId: string(1),
    versionId: withDefault(orNull(string()), null),
    arc: withDefault(oneOf(RUN_OF_SHOW_ARCS), "support"),
    objective: withDefault(string(0, 300), ""),
    note: withDefault(orNull(string(0, 2000)), null),
    cueInMs: withDefault(orNull(whole(0)), null),
    cueOutMs: withDefault(orNull(whole(0)), null),
    timeBudgetSeconds: withDefault(whole(1), 180),
  },
  ["itemId"],
);

export const REQUEST_RULES: Readonly<Record<string, RequestRule>> = {
  "sign-in": {
    method: "POST",
    route: "/api/auth/login",
    schema: object(
      {
        email: ref(BLOCK_FILES.email),
        password: string(1),
        deviceName: string(1, 120),
        platform: oneOf(SIGN_IN_PLATFORMS),
        appVersion: string(0, 40),
      },
      ["email", "password", "deviceName", "platform"],
    ),
  },
  refresh: {
    method: "POST",
    route: "/api/auth/refresh",
    schema: object({ refreshToken: string(1) }, ["refreshToken"]),
  },
  "item-create": {
    method: "POST",
    route: "/api/items",
    schema: object(
      {
        title: itemTitle,
        kind: oneOf(ITEM_KINDS),
        summary: withDefault(orNull(string(0, 2000)), null),
        clientName: withDefault(orNull(string(0, 200)), null),
        tags: ref(BLOCK_FILES.tags),
      },
      ["title", "kind"],
    ),
  },
  "item-change": {
    method: "PATCH",
    route: "/api/items/{id}",
    schema: object({
      title: itemTitle,
      summary: orNull(string(0, 2000)),
      clientName: orNull(string(0, 200)),
      status: oneOf(ITEM_STATUSES),
      tags: ref(BLOCK_FILES.tags),
    }),
  },
  "items-tag": {
    method: null,
    route: null,
    schema: object(
      {
        itemIds: list(string(1), 1),
        // Any subset of the fields: nothing is filled in, so a replace touches only what was sent.
        facets: object(facetProperties(false)),
        signals: object(signalProperties(false)),
        replace: withDefault(boolean(), false),
      },
      ["itemIds"],
    ),
  },
  "version-create": {
    method: "POST",
    route: "/api/items/{itemId}/versions",
    schema: object(
      {
        changelog,
        makeCurrent: withDefault(boolean(), true),
        notifyReps: withDefault(boolean(), false),
      },
      ["changelog"],
    ),
  },
  "artifact-upload": {
    method: "POST",
    route: "/api/artifacts/upload",
    schema: object(
      {
        itemId: string(1),
        versionId: string(1),
        role: oneOf(ARTIFACT_ROLES),
        filename: withMessages(string(1, 400), { required: NAMELESS_FILE_MESSAGE, minLength: NAMELESS_FILE_MESSAGE }),
        mime: string(3, 200),
        sizeBytes: withMessages(whole(1), { minimum: EMPTY_FILE_MESSAGE }),
        checksumSha256: { type: "string", pattern: "^[0-9a-fA-F]{64}$" },
      },
      ["itemId", "versionId", "role", "filename", "mime", "sizeBytes", "checksumSha256"],
    ),
  },
  "artifact-commit": {
    method: "POST",
    route: "/api/artifacts/{artifactId}/commit",
    // The artifact is named in the address; a body may repeat it but need not.
    schema: object({
      artifactId: string(1),
      durationMs: withDefault(orNull(whole(0)), null),
      width: withDefault(orNull(whole(1)), null),
      height: withDefault(orNull(whole(1)), null),
      pageCount: withDefault(orNull(whole(1)), null),
    }),
  },
  collection: {
    method: null,
    route: null,
    schema: object(
      {
        title: string(1, 200),
        description: withDefault(orNull(string(0, 1000)), null),
        itemIds: withDefault(list(string()), []),
      },
      ["title"],
    ),
  },
  "run-of-show-slot": { method: null, route: null, schema: slot },
  "run-of-show": {
    method: null,
    route: null,
    schema: object(
      {
        title: string(1, 200),
        targetMinutes: withDefault(whole(5, 480), 30),
        audienceContext: ref(BLOCK_FILES.buyerContext),
        isTemplate: withDefault(boolean(), false),
        slots: withDefault(list(ref("request.run-of-show-slot.json")), []),
      },
      ["title", "audienceContext"],
    ),
  },
  suggest: {
    method: "POST",
    route: "/api/run-of-shows/suggest",
    schema: object(
      {
        context: ref(BLOCK_FILES.buyerContext),
        maxPerServiceLine: whole(1, 10),
        uniqueClients: boolean(),
      },
      ["context"],
    ),
  },
  "rep-invite": {
    method: "POST",
    route: "/api/reps",
    schema: object(
      {
        email: trimmed(ref(BLOCK_FILES.email)),
        name: trimmed(
          withMessages(string(1, 120), {
            required: "A name is required",
            minLength: "A name is required",
            maxLength: "That name is too long",
          }),
        ),
        role: withDefault(oneOf(USER_ROLES), "rep"),
        password: ref(BLOCK_FILES.password),
      },
      ["email", "name", "password"],
    ),
    passwordOwner: { email: "email", name: "name" },
  },
  "rep-password": {
    method: "POST",
    route: "/api/reps/{id}/password",
    schema: object({ password: ref(BLOCK_FILES.password) }, ["password"]),
  },
  "password-change": {
    method: "POST",
    route: "/api/auth/password",
    schema: object(
      {
        currentPassword: withMessages(string(1), { "*": "Enter your current password" }),
        newPassword: ref(BLOCK_FILES.password),
      },
      ["currentPassword", "newPassword"],
    ),
  },
  events: {
    method: "POST",
    route: "/api/events",
    schema: object(
      {
        events: list(
          object(
            {
              itemId: string(1),
              versionId: withDefault(orNull(string()), null),
              runOfShowId: withDefault(orNull(string()), null),
              startedAt: string(),
              endedAt: string(),
              dwellMs: whole(0),
              repRating: withDefault(oneOf([1, -1, null]), null),
            },
            ["itemId", "startedAt", "endedAt", "dwellMs"],
          ),
          1,
          200,
        ),
      },
      ["events"],
    ),
  },
  // The typed value is turned into a facet value by the server (see `facetSlug`).
  "facet-add": {
    method: "POST",
    route: "/api/facets",
    schema: object({ facet: oneOf(FACET_KEYS), value: string(1, 120) }, ["facet", "value"]),
  },
  "facet-remove": {
    method: "DELETE",
    route: "/api/facets",
    schema: object({ facet: oneOf(FACET_KEYS), value: string(1) }, ["facet", "value"]),
  },
};

export const requestSchemaFile = (name: string) => `request.${name}.json`;

// ---- emission ----

export type MessageRule = { path: string; keyword: string; message: string };
export type CheckRule = { path: string; check: CodeCheck; owner?: { email: string; name: string } };
export type DefaultRule = { path: string; value: unknown };

export type RequestIndexEntry = {
  name: string;
  method: RequestRule["method"];
  route: string | null;
  schema: string;
  /** Text fields cut of the white space at their ends (as `String.prototype.trim` does) before any rule runs. */
  trimmed: string[];
  checks: CheckRule[];
  defaults: DefaultRule[];
};

const DRAFT_07 = "http://json-schema.org/draft-07/schema#";

function allDocuments(): Record<string, JsonSchema> {
  const docs: Record<string, JsonSchema> = { ...SCHEMA_BLOCKS };
  for (const [name, rule] of Object.entries(REQUEST_RULES)) docs[requestSchemaFile(name)] = rule.schema;
  return docs;
}

/**
 * A copy without the source-only annotations. In draft-07 a $ref has no
 * siblings, so a default written beside one goes only to the defaults table.
 */
function strip(node: unknown): unknown {
  if (Array.isArray(node)) return node.map(strip);
  if (node === null || typeof node !== "object") return node;
  const schema = node as JsonSchema;
  if (typeof schema.$ref === "string") return { $ref: schema.$ref };
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key === "x-messages" || key === "x-check" || key === "x-trim") continue;
    out[key] = key === "properties" ? mapValues(value as Record<string, unknown>, strip) : strip(value);
  }
  return out;
}

function mapValues(record: Record<string, unknown>, fn: (v: unknown) => unknown): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).map(([k, v]) => [k, fn(v)]));
}

/** Visits a schema through properties, items and $refs, with its path ("*" for array items), parents first. */
function walk(
  node: JsonSchema,
  path: string[],
  docs: Record<string, JsonSchema>,
  visit: (node: JsonSchema, path: string[]) => void,
) {
  visit(node, path);
  if (typeof node.$ref === "string") {
    const target = docs[node.$ref];
    if (!target) throw new Error(`unknown schema file: ${node.$ref}`);
    walk(target, path, docs, visit);
    return;
  }
  const properties = node.properties as Record<string, JsonSchema> | undefined;
  for (const [key, child] of Object.entries(properties ?? {})) walk(child, [...path, key], docs, visit);
  if (node.items && typeof node.items === "object") walk(node.items as JsonSchema, [...path, "*"], docs, visit);
}

function requestTables(rule: RequestRule, docs: Record<string, JsonSchema>) {
  const messages: MessageRule[] = [];
  const checks: CheckRule[] = [];
  const defaults: DefaultRule[] = [];
  const trims: string[] = [];
  walk(rule.schema, [], docs, (node, path) => {
    const dotted = path.join(".");
    if (node["x-trim"] === true && !trims.includes(dotted)) trims.push(dotted);
    if ("default" in node) defaults.push({ path: dotted, value: node.default });
    for (const [keyword, message] of Object.entries((node["x-messages"] as Record<string, string>) ?? {})) {
      messages.push({ path: dotted, keyword, message });
    }
    const check = node["x-check"] as CodeCheck | undefined;
    if (check) {
      const owner = check === "password" ? rule.passwordOwner : undefined;
      checks.push({ path: dotted, check, ...(owner ? { owner } : {}) });
    }
  });
  return { messages, checks, defaults, trims };
}

/** Every value list both sides know, by the name the emitted file gives it. */
const SHARED_LISTS: Readonly<Record<string, readonly string[]>> = {
  sectors: SECTORS,
  serviceLines: SERVICE_LINES,
  regions: REGIONS,
  deliveryTypes: DELIVERY_TYPES,
  projectScales: PROJECT_SCALES,
  clientTypes: CLIENT_TYPES,
  audienceFits: AUDIENCE_FITS,
  budgetBands: BUDGET_BANDS,
  objections: OBJECTIONS,
  projectStages: PROJECT_STAGES,
  itemKinds: ITEM_KINDS,
  itemStatuses: ITEM_STATUSES,
  artifactRoles: ARTIFACT_ROLES,
  signInPlatforms: SIGN_IN_PLATFORMS,
  runOfShowArcs: RUN_OF_SHOW_ARCS,
};

function listName(values: readonly string[]): string {
  const found = Object.entries(SHARED_LISTS).find(([, list]) => list === values);
  if (!found) throw new Error("a signal field offers a list that is not emitted");
  return found[0];
}

/** The value lists, the extendable facets and the fields of a tags record. */
function vocabulariesFile() {
  return {
    lists: SHARED_LISTS,
    extendableFacets: FACET_KEYS,
    tags: {
      facets: ITEM_FACET_FIELDS,
      signals: SIGNAL_FIELDS.map((field) => ({
        key: field.key,
        kind: field.kind,
        ...(field.options ? { options: listName(field.options) } : {}),
      })),
    },
  };
}

/** The roles, highest rank first, with the label each is shown by. */
function rolesFile() {
  return { roles: USER_ROLES.map((role) => ({ role, rank: ROLE_RANKS[role], label: ROLE_LABELS[role] })) };
}

/**
 * Every emitted file by name: the building blocks, one schema per request, the
 * message table, the request index (route, code checks, defaults), the
 * password policy for the server's own check, and the value lists and roles
 * that the server loads instead of spelling them again.
 */
export function buildSchemaFiles(): Record<string, unknown> {
  const docs = allDocuments();
  const files: Record<string, unknown> = {};
  for (const [file, schema] of Object.entries(docs)) {
    files[file] = { $schema: DRAFT_07, ...(strip(schema) as JsonSchema) };
  }
  const messages: Record<string, MessageRule[]> = {};
  const index: RequestIndexEntry[] = [];
  for (const [name, rule] of Object.entries(REQUEST_RULES)) {
    const tables = requestTables(rule, docs);
    messages[name] = tables.messages;
    index.push({
      name,
      method: rule.method,
      route: rule.route,
      schema: requestSchemaFile(name),
      trimmed: tables.trims,
      checks: tables.checks,
      defaults: tables.defaults,
    });
  }
  files["messages.json"] = messages;
  files["requests.json"] = index;
  files["password-policy.json"] = {
    minLength: PASSWORD_MIN_LENGTH,
    maxLength: PASSWORD_MAX_LENGTH,
    lengthUnit: "utf-16 code units",
    rules: PASSWORD_RULES,
    personalFloors: PASSWORD_PERSONAL_FLOORS,
    blocklist: PASSWORD_BLOCKLIST,
  };
  files["vocabularies.json"] = vocabulariesFile();
  files["text.json"] = {
    invisible: invisibleRanges(),
    accentFolds: accentFolds(),
  };
  files["roles.json"] = rolesFile();
  return files;
}
