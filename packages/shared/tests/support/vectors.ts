import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

/** A shared vector file, the same bytes the server's tests read. */
export function vectors<T>(name: string): T {
  return JSON.parse(readFileSync(fileURLToPath(new URL(`../../vectors/${name}`, import.meta.url)), "utf8")) as T;
}
