// Sizes, durations, clock times and ages as text. Every screen that shows one
// goes through these, so the same number always reads the same way.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/** Base-1024 size, e.g. "1.3 KB". Bytes carry no decimals; larger units carry `decimals`. */
export function formatBytes(bytes: number, decimals = 1): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  // Compare against powers instead of taking a logarithm: log(1024^3)/log(1024)
  // is not exactly 3 in floating point and would pick the unit below.
  let exponent = 0;
  while (exponent < BYTE_UNITS.length - 1 && bytes >= 1024 ** (exponent + 1)) exponent += 1;
  const value = bytes / 1024 ** exponent;
  const places = exponent === 0 ? 0 : clampDecimals(decimals);
  // The quotient is a dyadic fraction, exact in binary, so toFixed rounds a true half up.
  return `${value.toFixed(places)} ${BYTE_UNITS[exponent]}`;
}

function clampDecimals(decimals: number): number {
  if (!Number.isFinite(decimals)) return 1;
  return Math.min(20, Math.max(0, Math.trunc(decimals)));
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** "m:ss", or "h:mm:ss" from one hour on. */
export function formatDurationMs(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return "0:00";
  const total = Math.round(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(seconds)}` : `${minutes}:${pad2(seconds)}`;
}

/** A deck's length: "1 page", "12 pages". */
export function formatPageCount(pages: number): string {
  return pages === 1 ? "1 page" : `${pages} pages`;
}

/** "m:ss" with unbounded minutes, for run-of-show and meeting budgets. */
export function formatClock(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  return `${Math.floor(total / 60)}:${pad2(total % 60)}`;
}

/** How long ago `iso` was, relative to `now`: "just now", "5m ago", "3h ago", "2d ago", "4mo ago", "1y ago". */
export function formatRelative(iso: string | null | undefined, now: Date | number = Date.now()): string {
  if (iso === null || iso === undefined || iso === "") return "never";
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return "unknown";
  const nowMs = typeof now === "number" ? now : now.getTime();
  if (!Number.isFinite(nowMs)) return "unknown";
  // Each unit rounds the previous unit's rounded value.
  const minutes = Math.round((nowMs - then) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.round(hours / 24);
  if (days < 30) return `${days}d ago`;
  const months = Math.round(days / 30);
  if (months < 12) return `${months}mo ago`;
  return `${Math.round(months / 12)}y ago`;
}
