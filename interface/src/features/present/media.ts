// Sentences the stage shows when the web view will not do what was asked,
// and what counts as a silent video.

/** A linked player asked for full screen and the web view did not give it. */
export const fullscreenRefusal =
  "This window will not go full screen here. Fill the window instead, or maximise it by hand.";

/** A linked video file that the web view could not play. */
export const remoteFileRefusal =
  "This file did not play. The host may be refusing to serve it, or this machine may not have its format. Bring it into the catalogue and it will play from here.";

const REFUSALS: Readonly<Record<string, string>> = Object.freeze({
  NotAllowedError:
    "The browser will not start a video with sound until this window is clicked. Click the screen to play it.",
  NotSupportedError: "This machine cannot play this file. It may use a codec the browser does not have.",
  AbortError: "Playback was interrupted. Click the screen to start it again.",
});

const DID_NOT_START = "This video did not start. Click the screen to try again.";

/** The sentence for a refused start of playback, chosen by the error's name. */
export function playbackRefusal(cause: unknown): string {
  // A DOMException is not an Error everywhere; its name is what counts.
  const name = typeof cause === "object" && cause !== null ? (cause as { name?: unknown }).name : undefined;
  return typeof name === "string" && Object.hasOwn(REFUSALS, name) ? REFUSALS[name]! : DID_NOT_START;
}

/** Muted, or at volume 0. The machine's output device and a browser-wide mute are not looked at. */
export function isSilent(video: { muted: boolean; volume: number }): boolean {
  return video.muted || video.volume === 0;
}
