// Sentences the stage shows when the web view will not do what was asked.

/** A linked player asked for full screen and the web view did not give it. */
export const fullscreenRefusal =
  "This window will not go full screen here. Fill the window instead, or maximise it by hand.";

/** A linked video file that the web view could not play. */
export const remoteFileRefusal =
  "This file did not play. The host may be refusing to serve it, or this machine may not have its format. Bring it into the catalogue and it will play from here.";
