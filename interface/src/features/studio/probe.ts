// Measuring a master before it is uploaded: a video's duration and picture size, an image's
// size, a PDF's page count. A failed measurement is never a failed upload: it commits nulls
// and the server measures what it can after conversion.
import {
  kindForFile,
  mediaTypeOfBytes,
  NO_MEASUREMENTS,
  SIGNATURE_BYTES,
  type Measurements,
} from "@kelvor/shared";
import { pdfPageCount } from "./pdfPages";

/** The longest wait for a video's or an image's metadata. */
export const PROBE_TIMEOUT_MS = 30_000;

const VIDEO_UNREADABLE = "This file could not be read as a video";
const IMAGE_UNREADABLE = "This file could not be read as an image";
const TOO_LONG = "Reading the file took too long";

/** A finite reading above 0, rounded; anything else is "not measured". */
function counted(value: number | null | undefined): number | null {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
}

export function measurementsFromMediaMetadata(reading: {
  duration: number;
  width: number;
  height: number;
}): Measurements {
  // A file whose index sits at its end reports an infinite duration; that is no measurement.
  const seconds = reading.duration;
  const durationMs = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 1000) : null;
  return { durationMs, width: counted(reading.width), height: counted(reading.height), pageCount: null };
}

export function measurementsFromImage(reading: { naturalWidth: number; naturalHeight: number }): Measurements {
  return {
    durationMs: null,
    width: counted(reading.naturalWidth),
    height: counted(reading.naturalHeight),
    pageCount: null,
  };
}

export function measurementsFromPageCount(pageCount: number | null): Measurements {
  return { durationMs: null, width: null, height: null, pageCount: counted(pageCount) };
}

/** Waits for `start` to settle the probe, or fails it after PROBE_TIMEOUT_MS. */
function withTimer<T>(start: (done: (value: T) => void, fail: (why: string) => void) => () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    let cleanup: () => void = () => {};
    const finish = (act: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      cleanup();
      act();
    };
    const timer = setTimeout(() => finish(() => reject(new Error(TOO_LONG))), PROBE_TIMEOUT_MS);
    const release = start(
      (value) => finish(() => resolve(value)),
      (why) => finish(() => reject(new Error(why))),
    );
    if (settled) release();
    else cleanup = release;
  });
}

function probeVideo(url: string): Promise<Measurements> {
  return withTimer((done, fail) => {
    const video = document.createElement("video");
    video.preload = "metadata";
    video.muted = true;
    video.onloadedmetadata = () =>
      done(
        measurementsFromMediaMetadata({
          duration: video.duration,
          width: video.videoWidth,
          height: video.videoHeight,
        }),
      );
    video.onerror = () => fail(VIDEO_UNREADABLE);
    video.src = url;
    return () => {
      video.onloadedmetadata = null;
      video.onerror = null;
      // Lets go of the file at once instead of whenever the element is collected.
      video.removeAttribute("src");
      video.load();
    };
  });
}

function probeImage(url: string): Promise<Measurements> {
  return withTimer((done, fail) => {
    const image = new Image();
    image.onload = () => done(measurementsFromImage(image));
    image.onerror = () => fail(IMAGE_UNREADABLE);
    image.src = url;
    return () => {
      image.onload = null;
      image.onerror = null;
    };
  });
}

/**
 * The file's media type: its own; else, when its name says nothing of its kind either, what its
 * first bytes announce (a PDF saved without an extension, say); "" when nothing tells. Never fails.
 */
export async function mediaTypeOf(file: File): Promise<string> {
  if (file.type !== "" || kindForFile({ filename: file.name }) !== null) return file.type;
  try {
    return mediaTypeOfBytes(new Uint8Array(await file.slice(0, SIGNATURE_BYTES).arrayBuffer())) ?? "";
  } catch {
    return "";
  }
}

/** The file's measurements; never fails (NO_MEASUREMENTS where nothing could be read). */
export async function measureFile(file: File): Promise<Measurements> {
  const kind = kindForFile({ filename: file.name, mime: file.type });
  if (kind === null) return { ...NO_MEASUREMENTS };
  if (kind === "deck") {
    // Only a PDF is counted here; the server converts any other deck and counts its PDF.
    if (!file.name.toLowerCase().endsWith(".pdf")) return { ...NO_MEASUREMENTS };
    try {
      // Read through slices of the file rather than an object address: the page's security
      // policy lets the PDF engine fetch no blob: address, and the file never sits whole in memory.
      return measurementsFromPageCount(await pdfPageCount(file));
    } catch {
      return { ...NO_MEASUREMENTS };
    }
  }
  // The web view streams the file from disk through the object address.
  let url: string | null = null;
  try {
    url = URL.createObjectURL(file);
    return await (kind === "video" ? probeVideo(url) : probeImage(url));
  } catch {
    return { ...NO_MEASUREMENTS };
  } finally {
    if (url !== null) URL.revokeObjectURL(url);
  }
}
