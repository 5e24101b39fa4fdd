// Writes the request rules as JSON files into schemas/ for the catalogue
// server. Run after changing the rules: `npm run schemas -w @kelvor/shared`.
// A test fails while the committed files differ from what this writes.

import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildSchemaFiles } from "../src/requests";
import { serializeSchemaFile } from "./serialize";

const dir = join(dirname(fileURLToPath(import.meta.url)), "..", "schemas");
mkdirSync(dir, { recursive: true });
const files = buildSchemaFiles();
// Files of rules that no longer exist would otherwise linger for the server to load.
for (const name of readdirSync(dir)) {
  if (name.endsWith(".json") && !(name in files)) rmSync(join(dir, name));
}
for (const [name, content] of Object.entries(files)) {
  writeFileSync(join(dir, name), serializeSchemaFile(content));
}
console.log(`wrote ${Object.keys(files).length} files to ${dir}`);
