// The item editor's rules and sentences that do not need the screen: which title a permanent
// deletion is confirmed against, the deletion report, the line about the file reps get,
// editing a facet, and what the editor says when someone else changed the item.
import type { ItemStatus, VersionRef } from "@kelvor/shared";
import { ITEM_STATUS_LABELS } from "@kelvor/shared";
import type { PurgeResult } from "./api";
import { joinWords } from "./conversion";

export const SAVED = "Saved. Reps pick this up on their next sync.";
/** After a save of an item someone took out of the catalogue meanwhile: reps get none of it. */
export const SAVED_WHILE_REMOVED =
  "Saved. This item is out of the catalogue, so reps do not see it; put it back and publish it when they should.";
export const BACK_AS_DRAFT = "Back in the catalogue as a draft. Publish it when you want reps to see it again.";
export const CHANGED_BY_SOMEONE_ELSE =
  "Someone else changed this item since you opened it, so nothing was saved. Your edits are still here: load their changes, then save again.";
/**
 * The banner while someone else's changes hold the saves back: `fields` names the fields edited
 * here that they changed too, when a read found them (a refused save alone names none).
 */
export function changedSince(fields: readonly string[]): string {
  return fields.length === 0
    ? CHANGED_BY_SOMEONE_ELSE
    : `Someone else changed ${joinWords(fields)} since you opened this item, and so did you. Nothing is saved until you load their changes; your edits stay here.`;
}
/** The editor's labels of the fields that hold one value, as a save's clash names them. */
export const FIELD_LABELS = {
  title: "Title",
  summary: "Summary",
  crowdPleaser: "Crowd pleaser",
  dealCloser: "Deal closer",
  showWhen: "Show it when",
  avoidWhen: "Put it away when",
} as const;

/** After their changes are loaded under these edits; `clashes` names the fields both changed. */
export function otherChangesLoaded(clashes: readonly string[]): string {
  return clashes.length === 0
    ? "Their changes are loaded together with yours; save to keep both."
    : `Their changes are loaded. Where you both changed a field (${joinWords(clashes)}), yours is on screen; save to keep it.`;
}
export const ARCHIVED =
  "Removed from the catalogue. Reps stop seeing it on their next sync. Nothing was deleted — the files and the watch history are kept.";

/**
 * The title a deletion names and is confirmed against: the title field as typed (an unsaved
 * edit included), or the title as loaded when the field has been emptied, so an empty field
 * can never be matched by typing nothing.
 */
export function confirmationTitle(titleField: string, loadedTitle: string): string {
  return titleField.trim() !== "" ? titleField : loadedTitle;
}

/** Whether the typed text confirms deleting for ever: non-empty, equal to the title once both are trimmed. */
export function deletionConfirmed(typed: string, titleField: string, loadedTitle: string): boolean {
  const t = typed.trim();
  return t !== "" && t === confirmationTitle(titleField, loadedTitle).trim();
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The deletion report after its title: the three sentences, and the warning when storage kept files. */
export function deletionReport(r: PurgeResult): { after: string; warning: string | null } {
  const removed = ` is gone: ${plural(r.versions, "version")} and ${plural(r.files, "file")} removed from storage.`;
  const viewings =
    r.viewings === 1
      ? `The ${r.viewings} record of it being shown went with it.`
      : r.viewings > 1
        ? `The ${r.viewings} records of it being shown went with it.`
        : "It had never been shown in a meeting, so no history was lost.";
  const devices =
    r.devices === 1
      ? "The one active laptop deletes their own copies on their next sync."
      : r.devices > 1
        ? `The ${r.devices} active laptops delete their own copies on their next sync.`
        : "No active device is left to hold a copy.";
  const warning =
    r.filesLeft > 0
      ? `${r.filesLeft === 1 ? "1 file" : `${r.filesLeft} files`} could not be removed from storage. The item is out of the catalogue regardless; what is left is bytes nothing points at any more, and worth clearing by hand.`
      : null;
  return { after: `${removed} ${viewings} ${devices}`, warning };
}

/**
 * The status as the head line writes it. A published item says what reps actually get:
 * nothing while no version can play, an earlier version while the current one cannot.
 * (`served` undefined: a server that does not say.)
 */
export function statusWords(status: ItemStatus, served?: number | null, current?: number): string {
  if (status !== "published") return ITEM_STATUS_LABELS[status] ?? status;
  if (served === null) return "Published, but reps get nothing yet";
  if (served !== undefined && current !== undefined && served < current) return `Live for reps on v${served}`;
  return "Live for reps";
}

/**
 * What the file box says about the file reps will get; `warn` when an upload into the version
 * began and nothing playable came of it, and nothing more is being made from it. `keptMaster`
 * names the master of this version whose file reps keep while the one that replaced it cannot
 * play.
 */
export function fileLine(
  version: VersionRef | null,
  playable: number,
  converting = false,
  failure: string | null = null,
  served: number | null = null,
  keptMaster: string | null = null,
): { text: string; warn: boolean } {
  if (!version) return { text: "Nothing uploaded yet, so this cannot be published.", warn: false };
  if (playable > 0) {
    return {
      text: `v${version.versionNo} · ${plural(playable, "file")} a rep can play · ${version.changelog}`,
      warn: false,
    };
  }
  // Reps keep an earlier version while this one cannot play: said first, since it is what they get.
  const kept =
    served !== null && served < version.versionNo
      ? `Reps get v${served} until v${version.versionNo} can play. `
      : keptMaster !== null
        ? `Reps keep the file they have, from ${keptMaster}, until the new master gives them one that plays. `
        : "";
  const count = version.artifacts.length;
  // A master is being converted: nothing failed yet.
  if (converting) {
    return { text: `${kept}v${version.versionNo} · the server is still making a file a rep can play from the master.`, warn: false };
  }
  // The server said why it could not make the file reps get.
  if (failure) return { text: `${kept}${failure}`, warn: true };
  // A version opened a moment ago has had nothing sent to it: nothing failed yet.
  if (count === 0) {
    return { text: `${kept}v${version.versionNo} has no file yet. Upload the master into it.`, warn: false };
  }
  return {
    text: `${kept}v${version.versionNo} holds ${plural(count, "file")} and none of them playable — that upload never finished or failed. Upload the master again; reps get nothing from this one.`,
    warn: true,
  };
}

/** A chip press: a value the item carries goes, any other is appended at the end. */
export function toggleValue(values: readonly string[], value: string): string[] {
  return values.includes(value) ? values.filter((v) => v !== value) : [...values, value];
}
