// The arithmetic of the stage's scrub bar. Its clock counts whole seconds
// played, so it never shows a second that has not passed yet; the catalogue's
// clock, which rounds to the nearest second, is a different one.

const pad2 = (n: number) => String(n).padStart(2, "0");

/** "m:ss", or "h:mm:ss" from one hour; "0:00" for anything that is not a positive number. */
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "0:00";
  const total = Math.floor(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(secs)}` : `${minutes}:${pad2(secs)}`;
}

/** How much of the track is played, 0 to 100. */
export function progressPercent(position: number, duration: number): number {
  if (!Number.isFinite(position) || !Number.isFinite(duration) || duration <= 0) return 0;
  return Math.min(100, Math.max(0, (position / duration) * 100));
}
