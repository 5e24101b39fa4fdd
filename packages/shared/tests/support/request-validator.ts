// A validator assembled the way the catalogue server assembles its own: a
// standard JSON Schema validator over the committed files in schemas/, the
// message table, the defaults table and the checks that live in code. It
// proves the files themselves, not only the TypeScript they come from.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import Ajv, { type ErrorObject } from "ajv";
import { isEmailAddress } from "../../src/email";
import { passwordRefusal } from "../../src/password";
import { isBlankText } from "../../src/text";
import type { MessageRule, RequestIndexEntry } from "../../src/requests";

export const SCHEMA_DIR = fileURLToPath(new URL("../../schemas", import.meta.url));

export type Refusal = { path: string; message: string };
export type Outcome = { value: unknown; refusals: Refusal[] };

const readJson = (file: string): unknown => JSON.parse(readFileSync(join(SCHEMA_DIR, file), "utf8"));

export function loadValidator() {
  const ajv = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true });
  for (const file of readdirSync(SCHEMA_DIR)) {
    if (file.startsWith("block.") || file.startsWith("request.")) ajv.addSchema(readJson(file) as object, file);
  }
  const index = readJson("requests.json") as RequestIndexEntry[];
  const messages = readJson("messages.json") as Record<string, MessageRule[]>;

  return function validate(request: string, body: unknown): Outcome {
    const entry = index.find((r) => r.name === request);
    if (!entry) throw new Error(`no request named ${request}`);
    const schema = ajv.getSchema(entry.schema);
    if (!schema) throw new Error(`no schema file ${entry.schema}`);

    const value = structuredClone(body);
    for (const path of entry.trimmed) trimAt(value, path.split("."));
    for (const rule of entry.defaults) applyDefault(value, rule.path.split("."), rule.value);

    const refusals: Refusal[] = [];
    // One sentence per field, the first found, as the server answers.
    const add = (path: string, message: string) => {
      if (!refusals.some((r) => r.path === path)) refusals.push({ path, message });
    };
    if (!schema(value)) {
      for (const error of schema.errors ?? []) {
        const { path, keyword } = locate(error);
        add(path, messageFor(messages[request] ?? [], path, keyword) ?? `${path || "body"} ${error.message}`);
      }
    }
    // Rules written in code run only where the schema found nothing wrong.
    for (const check of entry.checks) {
      for (const [path, field] of resolve(value, check.path.split("."))) {
        if (typeof field !== "string" || refusals.some((r) => r.path === path)) continue;
        if (check.check === "email" && !isEmailAddress(field)) add(path, "That is not a valid email address");
        if (check.check === "visible" && isBlankText(field)) {
          add(path, messageFor(messages[request] ?? [], path, "visible") ?? `${path} must show something`);
        }
        if (check.check === "password") {
          const owner = check.owner
            ? { email: stringAt(value, check.owner.email), name: stringAt(value, check.owner.name) }
            : {};
          const refusal = passwordRefusal(field, owner);
          if (refusal) add(path, refusal);
        }
      }
    }
    return { value, refusals };
  };
}

/** The dotted path of an error; a missing property is reported at its own path. */
function locate(error: ErrorObject): { path: string; keyword: string } {
  const segments = error.instancePath
    .split("/")
    .slice(1)
    .map((s) => s.replace(/~1/g, "/").replace(/~0/g, "~"));
  if (error.keyword === "required") segments.push(String(error.params.missingProperty));
  return { path: segments.join("."), keyword: error.keyword };
}

function messageFor(rules: readonly MessageRule[], path: string, keyword: string): string | null {
  const segments = path.split(".");
  const hit = rules.find((rule) => {
    const pattern = rule.path.split(".");
    return (
      (rule.keyword === "*" || rule.keyword === keyword) &&
      pattern.length === segments.length &&
      pattern.every((p, i) => p === "*" || p === segments[i])
    );
  });
  return hit?.message ?? null;
}

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** Fills a default where its parent object exists and the key is absent; "*" walks every array item. */
function applyDefault(node: unknown, path: string[], value: unknown): void {
  const [head, ...rest] = path;
  if (head === "*") {
    if (Array.isArray(node)) for (const item of node) applyDefault(item, rest, value);
    return;
  }
  if (!isRecord(node)) return;
  if (rest.length === 0) {
    if (!(head in node)) node[head] = structuredClone(value);
    return;
  }
  applyDefault(node[head], rest, value);
}

function resolve(node: unknown, path: string[], prefix: string[] = []): [string, unknown][] {
  if (path.length === 0) return [[prefix.join("."), node]];
  const [head, ...rest] = path;
  if (head === "*") {
    return Array.isArray(node) ? node.flatMap((item, i) => resolve(item, rest, [...prefix, String(i)])) : [];
  }
  return isRecord(node) && head in node ? resolve(node[head], rest, [...prefix, head]) : [];
}

/** Trims the text at a dotted path in place; "*" walks every array item. */
function trimAt(node: unknown, path: string[]): void {
  const [head, ...rest] = path;
  if (head === "*") {
    if (!Array.isArray(node)) return;
    node.forEach((item, i) => {
      if (rest.length > 0) trimAt(item, rest);
      else if (typeof item === "string") node[i] = item.trim();
    });
    return;
  }
  if (!isRecord(node) || !(head in node)) return;
  if (rest.length > 0) trimAt(node[head], rest);
  else if (typeof node[head] === "string") node[head] = node[head].trim();
}

function stringAt(node: unknown, path: string): string | null {
  const found = resolve(node, path.split("."));
  return found.length === 1 && typeof found[0][1] === "string" ? found[0][1] : null;
}
