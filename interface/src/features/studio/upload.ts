// Sending one master into an item's current version: measure, hash, ask for an upload address,
// PUT the bytes straight to storage, commit. The digest taken here before the PUT is what proves
// that the object that landed is the file this machine read: the server commits only a stored
// object of the declared size and SHA-256.
import { NAMELESS_FILE_MESSAGE, formatBytes, formatDurationMs, type Measurements } from "@kelvor/shared";
import type { ApiClient } from "../../api/client";
import { studioApi } from "./api";
import { measureFile, mediaTypeOf } from "./probe";
import { sha256OfBlob } from "./sha256";

export type UploadPhase = "reading" | "sending";

export interface UploadProgress {
  phase: UploadPhase;
  /** Whole percent of the file. */
  percent: number | null;
  loaded: number;
  total: number;
}

export interface UploadRequest {
  itemId: string;
  versionId: string;
  file: File;
  onProgress?: (progress: UploadProgress) => void;
}

export interface UploadResult {
  artifactId: string;
  measurements: Measurements;
  /** The media type the file was sent as: its own, or what its first bytes announced. */
  mediaType: string;
}

export const UPLOAD_CANCELLED = "The upload was cancelled";

function percentOf(done: number, size: number, empty: number): number {
  return size > 0 ? Math.round((done * 100) / size) : empty;
}

/** Storage's own `error` text from a JSON body; an HTML error page is never quoted. */
function storageReason(body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) {
      const error = (parsed as Record<string, unknown>).error;
      if (typeof error === "string" && error !== "") return `: ${error}`;
    }
  } catch {
    // not JSON
  }
  return "";
}

/** PUT the file to the signed address; no time-out of ours, the server's clock is the only one. */
export function putToStorage(
  url: string,
  file: Blob,
  mime: string,
  onSending: (percent: number, loaded: number, total: number) => void,
): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const size = file.size;
    const started = Date.now();
    let sent = 0;
    let lastPercent = -1;
    const elapsed = () => formatDurationMs(Date.now() - started);
    const progress = () => `${formatBytes(sent)} of ${formatBytes(size)} (${percentOf(sent, size, 0)}%)`;

    const xhr = new XMLHttpRequest();
    xhr.open("PUT", url, true);
    xhr.setRequestHeader("content-type", mime);
    xhr.upload.onprogress = (event) => {
      if (!event.lengthComputable || event.total <= 0) return;
      sent = event.loaded;
      const percent = Math.round((event.loaded * 100) / event.total);
      if (percent === lastPercent) return;
      lastPercent = percent;
      onSending(percent, event.loaded, event.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status <= 299) {
        resolve();
        return;
      }
      const body = typeof xhr.responseText === "string" ? xhr.responseText : "";
      reject(
        new Error(
          `Storage rejected the upload (${xhr.status})${storageReason(body)} — after ${elapsed()}, with ${progress()} sent.`,
        ),
      );
    };
    xhr.onerror = () =>
      reject(
        new Error(
          `The upload could not reach storage: the connection was lost after ${progress()} sent, ${elapsed()} into the transfer. Nothing was stored, so the file has to go up again.`,
        ),
      );
    xhr.onabort = () => reject(new Error(UPLOAD_CANCELLED));
    xhr.send(file);
  });
}

/** Measures, hashes, presigns, sends and commits one master; raises the failing step's sentence. */
export async function uploadArtifact(api: ApiClient, request: UploadRequest): Promise<UploadResult> {
  const { itemId, versionId, file, onProgress } = request;
  // Said before the file is read: the server would refuse it only after the whole file was hashed.
  if (file.name === "") throw new Error(NAMELESS_FILE_MESSAGE);
  const size = file.size;
  onProgress?.({ phase: "reading", percent: 0, loaded: 0, total: size });

  // A file whose name and type say nothing is measured and sent as what its bytes announce.
  const type = await mediaTypeOf(file);
  const typed = type === file.type ? file : new File([file], file.name, { type, lastModified: file.lastModified });

  // A header is read before every byte is; neither failure touches the other.
  const measurements = await measureFile(typed);

  const checksumSha256 = await sha256OfBlob(file, {
    onProgress: (hashed) =>
      onProgress?.({ phase: "reading", percent: percentOf(hashed, size, 100), loaded: hashed, total: size }),
  });

  const mime = type || "application/octet-stream";
  const ticket = await studioApi.presignUpload(api, {
    itemId,
    versionId,
    role: "source",
    filename: file.name,
    mime,
    sizeBytes: size,
    checksumSha256,
  });

  await putToStorage(ticket.uploadUrl, file, mime, (percent, loaded, total) =>
    onProgress?.({ phase: "sending", percent, loaded, total }),
  );

  await studioApi.commitArtifact(api, ticket.artifactId, measurements);
  return { artifactId: ticket.artifactId, measurements, mediaType: mime };
}
