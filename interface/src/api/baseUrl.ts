/** Where the catalogue server listens when the build names none: a development server on this machine. */
export const DEVELOPMENT_BASE_URL = "http://127.0.0.1:3000";

/** The build setting as an address: one trailing "/" dropped; empty means the development server. */
export function normalizeBaseUrl(setting: string | null | undefined): string {
  if (!setting) return DEVELOPMENT_BASE_URL;
  return setting.endsWith("/") ? setting.slice(0, -1) : setting;
}

/** The catalogue server's base address, fixed when the interface was built. */
export function defaultBaseUrl(): string {
  return normalizeBaseUrl(typeof __API_BASE_URL__ === "string" ? __API_BASE_URL__ : "");
}
