// The master file of an item's current version: choose it, watch it measured, hashed and sent,
// and read what happens next.
import { useRef, useState } from "react";
import { formatBytes } from "@kelvor/shared";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";
import type { StudioItemDetail } from "./api";
import { uploadArtifact, type UploadProgress } from "./upload";
import { uploadedNotice } from "./uploadWords";

export interface MasterUploadProps {
  item: StudioItemDetail;
  /** Reads the item again after an upload; answers the reloaded item, or null when that failed. */
  reload(): Promise<StudioItemDetail | null>;
}

export function MasterUpload({ item, reload }: MasterUploadProps) {
  const { api, refreshCatalogue } = usePresenter();
  const chooser = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const version = item.currentVersion;

  const choose = async (file: File | undefined) => {
    if (!file || !version || busy) return;
    const kindBefore = item.kind;
    setBusy(true);
    setNotice(null);
    setProgress({ phase: "reading", percent: 0, loaded: 0, total: file.size });
    try {
      const { measurements } = await uploadArtifact(api, {
        itemId: item.id,
        versionId: version.id,
        file,
        onProgress: setProgress,
      });
      // The server classifies the item by its master at commit.
      const after = (await reload())?.kind ?? kindBefore;
      setNotice(uploadedNotice(after, file, measurements));
      void refreshCatalogue();
    } catch (e) {
      setNotice(messageOf(e, "Upload failed"));
    } finally {
      setBusy(false);
      setProgress(null);
      // The same file can be chosen again.
      if (chooser.current) chooser.current.value = "";
    }
  };

  const percent = progress?.percent ?? 0;
  return (
    <div className="stack masterupload">
      <p className="hint">
        Upload the master. The server derives the 1080p proxy and the thumbnail; a rep never downloads the master. The
        item’s <strong>kind follows the file</strong> — a still makes it an image, a PDF a deck — so a new item counts as
        a video only until something else is uploaded.
      </p>
      <input
        ref={chooser}
        type="file"
        aria-label="Upload the master file"
        disabled={busy}
        onChange={(e) => void choose(e.currentTarget.files?.[0])}
      />
      {progress ? (
        <div className="stack">
          <div>
            {progress.phase === "reading" ? `Reading the file… ${percent}%` : `Uploading ${percent}%`}{" "}
            <span className="hint">{formatBytes(progress.total)}</span>
          </div>
          <div
            className="upload"
            role="progressbar"
            aria-label="Upload progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div style={{ width: `${percent}%` }} />
          </div>
        </div>
      ) : null}
      {notice ? (
        <p className="notice" role="status">
          {notice}
        </p>
      ) : null}
    </div>
  );
}
