import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { buildSchemaFiles, REQUEST_RULES, requestSchemaFile } from "../src/requests";
import { serializeSchemaFile } from "../scripts/serialize";
import { loadValidator, SCHEMA_DIR } from "./support/request-validator";
import { vectors } from "./support/vectors";

type RequestCase = {
  note: string;
  request: string;
  body: unknown;
  refusals: { path: string; message: string | null }[];
  applied?: Record<string, unknown>;
  absent?: string[];
};

const validate = loadValidator();

function at(value: unknown, path: string): unknown {
  return path.split(".").reduce<unknown>((node, key) => {
    if (node === null || typeof node !== "object") return undefined;
    return (node as Record<string, unknown>)[key];
  }, value);
}

describe("emitted schema files", () => {
  it("match what the rules emit now (run `npm run schemas` after changing a rule)", () => {
    const expected = buildSchemaFiles();
    const committed = readdirSync(SCHEMA_DIR).filter((f) => f.endsWith(".json"));
    expect(committed.sort()).toEqual(Object.keys(expected).sort());
    for (const [name, content] of Object.entries(expected)) {
      expect(readFileSync(join(SCHEMA_DIR, name), "utf8"), name).toBe(serializeSchemaFile(content));
    }
  });

  it("give every request a schema file, and refer to blocks by relative file name only", () => {
    for (const name of Object.keys(REQUEST_RULES)) {
      const text = readFileSync(join(SCHEMA_DIR, requestSchemaFile(name)), "utf8");
      expect(JSON.parse(text).$schema).toBe("http://json-schema.org/draft-07/schema#");
      for (const match of text.matchAll(/"\$ref": "([^"]*)"/g)) {
        expect(match[1]).toMatch(/^(block|request)\.[a-z0-9-]+\.json$/);
      }
      // Source-only annotations never reach the server's validator.
      expect(text).not.toMatch(/"x-(messages|check)"/);
    }
  });
});

describe("request bodies against the emitted files", () => {
  const cases = vectors<{ cases: RequestCase[] }>("requests.json").cases;

  it.each(cases.map((c) => [c.note, c] as const))("%s", (_note, c) => {
    const outcome = validate(c.request, c.body);
    expect(outcome.refusals.map((r) => r.path).sort()).toEqual(c.refusals.map((r) => r.path).sort());
    for (const expected of c.refusals) {
      if (expected.message === null) continue;
      expect(outcome.refusals.filter((r) => r.path === expected.path).map((r) => r.message)).toEqual([
        expected.message,
      ]);
    }
    for (const [path, value] of Object.entries(c.applied ?? {})) expect(at(outcome.value, path), path).toEqual(value);
    for (const path of c.absent ?? []) expect(at(outcome.value, path), path).toBeUndefined();
  });
});
