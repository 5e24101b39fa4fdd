// A modal look at one row of the run of show or of a suggested plan: the
// cover at a useful size and the facts a rep decides with. Nothing in it
// plays or seeks. It keeps no state; its owner opens and closes it.
import { useId } from "react";
import { formatBytes, formatDurationMs, formatPageCount, humanize, type ManifestItem, type RunOfShowArc } from "@kelvor/shared";
import { Dialog } from "../../components/Dialog";
import { thumbnailKey } from "../../lib/covers";
import { useAppSelector } from "../../state/appStore";
import { presentationPageCount } from "../present/stageProtocol";

/** Present when the row came from a suggestion. */
export interface PreviewNote {
  arc?: RunOfShowArc | null;
  reason?: string | null;
}

export interface PreviewDialogProps {
  item: ManifestItem;
  note?: PreviewNote | null;
  onClose(): void;
}

/** "v3 · 12 pages · 4.2 MB": the version, a deck's pages or a runtime, the payload. */
export function previewFacts(item: ManifestItem): string {
  const parts = [`v${item.versionNo}`];
  if (item.kind === "deck") {
    const pages = presentationPageCount(item);
    if (pages !== null) parts.push(formatPageCount(pages));
  } else if (item.runtimeMs > 0) {
    parts.push(formatDurationMs(item.runtimeMs));
  }
  parts.push(formatBytes(item.payloadBytes));
  return parts.join(" · ");
}

export function PreviewDialog({ item, note, onClose }: PreviewDialogProps) {
  const titleId = useId();
  const cover = useAppSelector((s) => s.thumbnails[thumbnailKey(item)]);
  const ready = useAppSelector((s) => s.local.versions[item.itemId]?.state === "ready");

  const arc = note?.arc;
  const reason = note?.reason;
  const showWhen = item.tags.signals.showWhen;
  return (
    <Dialog labelledBy={titleId} className="modal--preview" onClose={onClose} initialFocus="panel">
      <div className="preview__cover">
        {cover ? (
          <img src={cover} alt="" />
        ) : (
          <div className="thumbfallback">
            <span className="thumbfallback__kind">{item.kind.toUpperCase()}</span>
            <span className="thumbfallback__note">No cover yet</span>
          </div>
        )}
      </div>
      <div className="modal__head">
        <div className="label">{arc ? `Slot ${arc}` : humanize(item.kind)}</div>
        <h2 id={titleId}>{item.title}</h2>
        <div className="dim">{previewFacts(item)}</div>
      </div>
      {showWhen ? <p className="cue">{`Show when: ${showWhen}`}</p> : null}
      {reason ? <p className="hint">{reason}</p> : null}
      <div className="modal__foot">
        <span className="hint">{ready ? "On this laptop, ready to present." : "Still arriving on this laptop."}</span>
        <button type="button" className="btn secondary" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
