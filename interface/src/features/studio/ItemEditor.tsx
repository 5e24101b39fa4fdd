// One catalogue item: what a rep reads and what changes a recommendation, its publication,
// taking it out of the catalogue or deleting it for ever, its master file and its versions.
// Every change to the catalogue is followed by a re-read on this laptop, so the library and
// the mirror here show it at once.
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import {
  CHANGELOG_TOO_SHORT_MESSAGE,
  FACET_KEYS,
  FACET_LABELS,
  formatBytes,
  formatRelative,
  humanize,
  changelogRefusal,
  isAdminRole,
  titleRefusal,
  type FacetKey,
  type ItemSignals,
  type ItemStatus,
} from "@kelvor/shared";
import { RefusableButton, useConfirmFocus, useFocusHandoff } from "../../components/focus";
import { Icon } from "../../components/Icon";
import { isApiError } from "../../api/ApiError";
import { messageOf } from "../../lib/failure";
import { selectFacetValues } from "../../state/libraryQueries";
import { usePresenter } from "../../state/PresenterProvider";
import { FacetAdder } from "../library/FacetAdder";
import { CHANGED_SINCE, studioApi, type PurgeResult, type StudioItemDetail } from "./api";
import { afterSave, applyRead, changedFields, refused, type Draft, type ReadUse } from "./editBase";
import {
  ARCHIVED,
  BACK_AS_DRAFT,
  FIELD_LABELS,
  SAVED,
  SAVED_WHILE_REMOVED,
  changedSince,
  confirmationTitle,
  deletionConfirmed,
  deletionReport,
  fileLine,
  otherChangesLoaded,
  statusWords,
  toggleValue,
} from "./editorWords";
import { uploadArtifact, type UploadProgress } from "./upload";
import { uploadedNotice } from "./uploadWords";

export interface ItemEditorProps {
  itemId: string;
  onClose(): void;
  backLabel?: string;
}

interface Notice {
  text: string;
  tone: "info" | "error";
  /** An upload's notice, which says what the server still makes from the file. */
  upload?: boolean;
}

/**
 * How a read of the item treats the screen (`ReadUse`: an upload or a new version saves nothing,
 * so it keeps the edits too); "recheck" keeps them and, being no one's action, neither clears a
 * sentence on screen nor shows its own failure.
 */
type ReadMode = ReadUse | "recheck";

/** How often the item is read again while the server converts its current version's master. */
export const CONVERSION_RECHECK_MS = 3000;

const SCORE_FIELDS = [
  { key: "crowdPleaser", label: FIELD_LABELS.crowdPleaser },
  { key: "dealCloser", label: FIELD_LABELS.dealCloser },
] as const;

const CUE_FIELDS = [
  {
    key: "showWhen",
    label: FIELD_LABELS.showWhen,
    placeholder: "The room this is for, in the words a rep would use out loud.",
  },
  { key: "avoidWhen", label: FIELD_LABELS.avoidWhen, placeholder: "The situation where this would land badly." },
] as const;

export function ItemEditor({ itemId, onClose, backLabel = "Back to the catalogue" }: ItemEditorProps) {
  const { api, state, refreshCatalogue } = usePresenter();
  const ids = useId();
  // The edits on screen and the read they were made from. The ref is the one truth, so a read
  // that lands between two keystrokes is laid over the newest edits; the state draws it.
  const draftRef = useRef<Draft | null>(null);
  const [draft, setDraftState] = useState<Draft | null>(null);
  const setDraft = useCallback((next: Draft | null) => {
    draftRef.current = next;
    setDraftState(next);
  }, []);
  const item = draft?.item ?? null;
  // The item as the server last sent it: what a deletion is confirmed against when the title
  // field has been emptied.
  const [loaded, setLoaded] = useState<StudioItemDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState(false);
  // Reports arrive every few hundredths of a second: only the meter re-renders for them.
  const [progress] = useState(progressFeed);
  const [changelog, setChangelog] = useState("");
  const [changed, setChanged] = useState(false);
  const [confirmingRemoval, setConfirmingRemoval] = useState(false);
  const [confirmingDeletion, setConfirmingDeletion] = useState(false);
  const removeButton = useRef<HTMLButtonElement>(null);
  const removalGroup = useRef<HTMLDivElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const typedNameField = useRef<HTMLInputElement>(null);
  // In this order: moving from one confirmation to the other ends on the second.
  useConfirmFocus(confirmingRemoval, removalGroup, removeButton);
  useConfirmFocus(confirmingDeletion, typedNameField, deleteButton);
  const [typedName, setTypedName] = useState("");
  // Someone else changed what was edited here: the edits stay on screen, and no save goes out,
  // until their changes are loaded under them.
  const conflict = draft?.clash ?? null;
  const [deleted, setDeleted] = useState<PurgeResult | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  // Only the newest read lands: a read that answers after a newer one, or after the editor
  // has gone, is dropped.
  const latest = useRef(0);
  /**
   * Reads the item (see `ReadMode`) through the one rule of `applyRead`. Answers the item as
   * read and the single fields both sides changed, or null when that failed.
   */
  const load = useCallback(
    async (
      mode: ReadMode = "replace",
      sent: Draft | null = null,
    ): Promise<{ fresh: StudioItemDetail; bothChanged: string[] } | null> => {
      const ticket = ++latest.current;
      try {
        const read = await studioApi.readItem(api, itemId);
        if (ticket !== latest.current) return null;
        if (sent && draftRef.current) {
          // The read after a save: what was typed while it ran stays, still to be saved.
          const { draft: next, edited } = afterSave(sent, draftRef.current, read);
          setDraft(next);
          setLoaded(read.item);
          setChanged(edited);
          setError(null);
          return { fresh: read.item, bothChanged: [] };
        }
        const { draft: next, bothChanged } = applyRead(draftRef.current, read, mode === "recheck" ? "keepEdits" : mode);
        setDraft(next);
        setLoaded(read.item);
        if (mode === "replace") setChanged(false);
        if (mode !== "recheck") setError(null);
        return { fresh: read.item, bothChanged };
      } catch (e) {
        if (ticket === latest.current && mode !== "recheck") setError(messageOf(e, "Could not load that item"));
        return null;
      }
    },
    [api, itemId, setDraft],
  );

  useEffect(() => {
    void load();
    return () => {
      latest.current += 1;
    };
  }, [load]);

  // The card or button that opened the editor is gone: the focus goes to its heading before the
  // first paint, the loading line's while the item is read and the title's once it is shown, never
  // to the page's body.
  const heading = useRef<HTMLHeadingElement>(null);
  const shown = item !== null && loaded !== null;
  useLayoutEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, [shown, itemId]);
  // A deletion takes the whole form away, and a failed read the loading line: the focus goes to
  // what replaces them.
  const backButton = useRef<HTMLButtonElement>(null);
  useFocusHandoff(heading, deleted);
  useFocusHandoff(backButton, error !== null && item === null);
  // An action that ends by taking its own control away (a confirmation done, the clash banner
  // answered) leaves the focus on the title, checked when the action ends however long it took.
  useFocusHandoff(heading, busy);

  // While the server is still making files from the current version's master, the file line
  // follows it: the item is read again every few seconds until nothing is pending, or the
  // editor closes. Not while an action runs: the action reads the item itself when it ends.
  const converting = loaded?.converting === true;
  useEffect(() => {
    if (!converting || busy) return undefined;
    const timer = setInterval(() => void load("recheck"), CONVERSION_RECHECK_MS);
    return () => clearInterval(timer);
  }, [converting, busy, load]);

  const back = (
    <div>
      <button ref={backButton} type="button" className="ghost itemeditor__back" onClick={onClose}>
        <Icon name="back" size={18} /> {backLabel}
      </button>
    </div>
  );

  if (error && !item) {
    // The way back stays: from the board there is no other way back to it.
    return (
      <div className="stack itemeditor">
        {back}
        <h1 className="visually-hidden">This item could not be opened</h1>
        <div className="error-banner" role="alert">
          {error}
        </div>
      </div>
    );
  }
  if (!item || !loaded) {
    return (
      <p ref={heading} className="blank-hint" role="heading" aria-level={1} tabIndex={-1}>
        Loading…
      </p>
    );
  }

  if (deleted) {
    const report = deletionReport(deleted);
    return (
      <div className="stack itemeditor itemeditor--deleted">
        {back}
        <h1 ref={heading} tabIndex={-1}>
          Deleted for ever
        </h1>
        <p>
          <strong>{deleted.title}</strong>
          {report.after}
        </p>
        {report.warning ? (
          <div className="banner warn" role="alert">
            {report.warning}
          </div>
        ) : null}
      </div>
    );
  }

  const admin = state.user !== null && isAdminRole(state.user.role);
  const version = item.currentVersion;
  const playable = item.playableArtifacts ?? version?.artifacts.length ?? 0;
  const served = item.servedVersionNo;
  // The kind is the placeholder the new-item dialog sent until a file settled it: once a master
  // is committed (or reps get an earlier version) it is the file's, playable or not.
  const kindGuessed =
    playable === 0 && item.converting !== true && (version?.artifacts.length ?? 0) === 0 && (served ?? null) === null;
  const title = confirmationTitle(item.title, loaded.title);
  const file = fileLine(
    version,
    version ? playable : 0,
    item.converting === true,
    item.conversionFailure ?? null,
    served ?? null,
    item.keptMaster ?? null,
  );
  // Once the file line says the server could not make what the upload's notice said it was
  // making, the notice (the line that is spoken) says so instead.
  const shownNotice: Notice | null =
    notice?.upload && file.warn && item.converting !== true ? { text: file.text, tone: "error" } : notice;
  const canDelete = !busy && deletionConfirmed(typedName, item.title, loaded.title);
  // The banner points back at the title field while it refuses the title as typed.
  const errorId = `${ids}-error`;
  const titleRefused = error !== null && error === titleRefusal(item.title);
  const titleRefusalProps = titleRefused ? { "aria-invalid": true, "aria-describedby": errorId } : {};

  const edit = (change: (i: StudioItemDetail) => StudioItemDetail) => {
    const current = draftRef.current;
    if (current) setDraft({ ...current, item: change(current.item) });
    setChanged(true);
  };
  const editSignals = (patch: Partial<ItemSignals>) =>
    edit((i) => ({ ...i, tags: { ...i.tags, signals: { ...i.tags.signals, ...patch } } }));
  const pressFacet = (facet: FacetKey, value: string) =>
    edit((i) => ({
      ...i,
      tags: { ...i.tags, facets: { ...i.tags.facets, [facet]: toggleValue(i.tags.facets[facet] ?? [], value) } },
    }));

  // A save carries the fields edited since their base, also when it is a publication or a
  // return from the removed view, and only while the item is still as the base read it; the
  // reload after it replaces the fields with the server's, but for what was typed while it ran.
  // None goes out while someone else's change to a field edited here waits to be loaded.
  const save = async (status?: ItemStatus, done: string = SAVED) => {
    const current = draftRef.current;
    if (busy || !current || current.clash) return;
    const patch = changedFields(current);
    // The server refuses a blank title with the same sentence; saying it here spares the trip.
    const refusal = patch.title === undefined ? null : titleRefusal(item.title);
    if (refusal) {
      setError(refusal);
      return;
    }
    setBusy(true);
    try {
      await studioApi.saveItem(api, item.id, { ...patch, ...(status ? { status } : {}) }, current.base.etag);
    } catch (e) {
      if (isApiError(e) && e.status === CHANGED_SINCE) {
        setError(null);
        setNotice(null);
        if (draftRef.current) setDraft(refused(draftRef.current));
      } else {
        setError(messageOf(e, "Could not save"));
      }
      setBusy(false);
      return;
    }
    const after = await load("replace", current);
    // A save leaves a removed item out of the catalogue: reps get nothing of it.
    const removed = status === undefined && after?.fresh.status === "archived";
    setNotice({ text: removed ? SAVED_WHILE_REMOVED : done, tone: "info" });
    void refreshCatalogue();
    setBusy(false);
  };

  // Their changes under this administrator's: what only they changed takes their value, a
  // list both changed carries both changes, and a single field both changed keeps the one on
  // screen, which the next save then sends; the notice names those fields.
  const loadOtherChanges = async () => {
    if (busy) return;
    setBusy(true);
    const outcome = await load("loadTheirs");
    if (outcome) setNotice({ text: otherChangesLoaded(outcome.bothChanged), tone: "info" });
    setBusy(false);
  };

  const archive = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await studioApi.archiveItem(api, item.id);
    } catch (e) {
      setError(messageOf(e, "Could not remove that item"));
      setBusy(false);
      return;
    }
    // The confirmation stays, refusing, until the item is read again: closed now, it would give
    // the focus back to "Remove from catalogue" for as long as the read takes. Removing saves
    // nothing: the edits not saved yet stay on screen, to be saved or left.
    await load("keepEdits");
    setConfirmingRemoval(false);
    setNotice({ text: ARCHIVED, tone: "info" });
    void refreshCatalogue();
    setBusy(false);
  };

  const purge = async () => {
    if (busy || !deletionConfirmed(typedName, item.title, loaded.title)) return;
    setBusy(true);
    setError(null);
    try {
      const result = await studioApi.purgeItem(api, item.id);
      latest.current += 1;
      setDeleted(result);
      // The re-read is what deletes this laptop's own copy.
      void refreshCatalogue();
    } catch (e) {
      setError(messageOf(e, "Could not delete that item"));
    } finally {
      setBusy(false);
    }
  };

  const choose = async (chosen: File | undefined) => {
    if (!chosen || busy || !version) return;
    const kindBefore = item.kind;
    setBusy(true);
    setNotice(null);
    progress.set({ phase: "reading", percent: 0, loaded: 0, total: chosen.size });
    try {
      const { measurements, mediaType } = await uploadArtifact(api, {
        itemId: item.id,
        versionId: version.id,
        file: chosen,
        onProgress: progress.set,
      });
      // The server classifies the item by its master at commit.
      const kindAfter = (await load("keepEdits"))?.fresh.kind ?? kindBefore;
      // The type it was sent as: a PDF known only by its bytes needs no converting either.
      const sent = { name: chosen.name, type: mediaType };
      setNotice({ text: uploadedNotice(kindAfter, sent, measurements), tone: "info", upload: true });
      void refreshCatalogue();
    } catch (e) {
      setNotice({ text: messageOf(e, "Upload failed"), tone: "error" });
    } finally {
      setBusy(false);
      progress.set(null);
      // The same file can be chosen again.
      if (chooser.current) chooser.current.value = "";
    }
  };

  const openVersion = async () => {
    const text = changelog.trim();
    if (busy) return;
    const refusal = changelogRefusal(text);
    if (refusal) {
      setError(refusal);
      return;
    }
    setBusy(true);
    try {
      const opened = await studioApi.createVersion(api, item.id, { changelog: text });
      setChangelog("");
      setNotice({ text: `Version ${opened.versionNo} opened. Upload a file into it.`, tone: "info" });
      await load("keepEdits");
    } catch (e) {
      setError(messageOf(e, "Could not create the version"));
    } finally {
      setBusy(false);
    }
  };

  const signals = item.tags.signals;

  return (
    <div className="stack itemeditor" data-item={item.id}>
      {back}
      <header className="pagehead">
        <div>
          <h1 ref={heading} tabIndex={-1}>
            {title}
          </h1>
          <p className="hint">
            {statusWords(item.status, served, version?.versionNo)} · v{version?.versionNo ?? 0} · updated {formatRelative(item.updatedAt)}
          </p>
        </div>
        <div className="row itemeditor__actions">
          {item.status === "archived" ? (
            <RefusableButton
              refusing={busy}
              title="Put it back in the catalogue as a draft. Reps see it again once you publish it."
              onClick={() => void save("draft", BACK_AS_DRAFT)}
            >
              Put back in the catalogue
            </RefusableButton>
          ) : item.status === "published" ? (
            <RefusableButton
              className="secondary"
              refusing={busy}
              title="Take it out of the catalogue"
              onClick={() => void save("draft")}
            >
              Unpublish
            </RefusableButton>
          ) : (
            <RefusableButton
              refusing={busy || !version}
              title={
                version
                  ? "Publish it to every rep"
                  : "Upload a file first — a published item with nothing to play never reaches a rep"
              }
              onClick={() => void save("published")}
            >
              Publish to reps
            </RefusableButton>
          )}
          <RefusableButton className="secondary" refusing={busy || !changed || conflict !== null} onClick={() => void save()}>
            {busy ? "Saving…" : changed ? "Save changes" : "Saved"}
          </RefusableButton>
          {item.status !== "archived" && !confirmingRemoval ? (
            <RefusableButton
              ref={removeButton}
              className="danger"
              refusing={busy}
              title="Take it out of the catalogue. The files and the watch history are kept."
              onClick={() => setConfirmingRemoval(true)}
            >
              Remove from catalogue
            </RefusableButton>
          ) : null}
          {admin && !confirmingDeletion ? (
            <RefusableButton
              ref={deleteButton}
              className="danger"
              refusing={busy}
              title="Delete it, its files and its history. Archiving keeps those; this keeps none of them."
              onClick={() => {
                setConfirmingRemoval(false);
                setTypedName("");
                setConfirmingDeletion(true);
              }}
            >
              Delete for ever
            </RefusableButton>
          ) : null}
        </div>
      </header>

      {error ? (
        <div className="error-banner" role="alert" id={errorId}>
          {error}
        </div>
      ) : null}
      {conflict ? (
        <div className="banner warn confirm itemeditor__conflict" role="alert">
          <p>{changedSince(conflict)}</p>
          <div className="row">
            <RefusableButton className="secondary" refusing={busy} onClick={() => void loadOtherChanges()}>
              Load their changes
            </RefusableButton>
          </div>
        </div>
      ) : null}
      {shownNotice ? (
        <p className={`notice ${shownNotice.tone} itemeditor__notice`} role="status">
          {shownNotice.text}
        </p>
      ) : null}

      {confirmingRemoval ? (
        <div
          ref={removalGroup}
          className="banner warn confirm"
          role="group"
          aria-label="Remove from the catalogue"
          tabIndex={-1}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !busy) setConfirmingRemoval(false);
          }}
        >
          <p>
            Remove <strong>{title}</strong> from the catalogue? Reps stop seeing it on their next sync. Its files and
            its watch history are kept, so nothing is lost — you can put it back from the catalogue’s <em>Removed</em>{" "}
            view.
          </p>
          <div className="row">
            <RefusableButton className="danger" refusing={busy} onClick={() => void archive()}>
              {busy ? "Removing…" : "Remove it"}
            </RefusableButton>
            <RefusableButton className="secondary" refusing={busy} onClick={() => setConfirmingRemoval(false)}>
              Keep it
            </RefusableButton>
          </div>
        </div>
      ) : null}

      {confirmingDeletion ? (
        <div
          className="banner warn confirm"
          role="group"
          aria-label="Delete for ever"
          onKeyDown={(e) => {
            if (e.key !== "Escape" || busy) return;
            setConfirmingDeletion(false);
            setTypedName("");
          }}
        >
          <p>
            Delete <strong>{title}</strong> for ever? Its files are removed from storage, and so is everything else
            that exists only because of it: every version, every rating a rep gave it, and the record of it being shown
            in a meeting. Removing it from the catalogue keeps all of that and is reversible — this keeps none of it and
            is not.
          </p>
          <p className="hint">
            Every rep’s copy is deleted the next time that laptop syncs. A machine that never syncs again keeps what it
            already downloaded — nothing here can reach it.
          </p>
          <p className="hint">
            Type the item’s name to confirm: <strong>{title}</strong>
          </p>
          <input
            ref={typedNameField}
            type="text"
            value={typedName}
            placeholder={title}
            aria-label="Type the item's name to confirm deleting it for ever"
            autoComplete="off"
            spellCheck={false}
            readOnly={busy}
            onChange={(e) => setTypedName(e.target.value)}
          />
          <div className="row">
            <RefusableButton className="danger" refusing={!canDelete} onClick={() => void purge()}>
              {busy ? "Deleting…" : "Delete for ever"}
            </RefusableButton>
            <RefusableButton
              className="secondary"
              refusing={busy}
              onClick={() => {
                setConfirmingDeletion(false);
                setTypedName("");
              }}
            >
              Keep it
            </RefusableButton>
          </div>
        </div>
      ) : null}

      <div className="itemeditor__cols">
        <div className="stack">
          <section className="card filebox masterupload" aria-label="The file">
            <div className="filebox__cover">
              {item.coverUrl ? (
                <img src={item.coverUrl} alt="" loading="lazy" />
              ) : (
                <div className="thumbfallback">
                  <span className="thumbfallback__kind">
                    {kindGuessed ? "KIND FOLLOWS THE FILE" : item.kind.toUpperCase()}
                  </span>
                  <span className="thumbfallback__note">{version ? "No cover yet" : "No file yet"}</span>
                </div>
              )}
            </div>
            <div className="label">The file reps will get</div>
            <p className={file.warn ? "filebox__line warn" : "filebox__line"}>{file.text}</p>
            <p className="hint">
              Upload the master. The server derives the 1080p proxy and the thumbnail; a rep never downloads the master.
              The item’s <strong>kind follows the file</strong> — a still makes it an image, a PDF a deck — so a new item
              counts as a video only until something else is uploaded.
            </p>
            {version ? null : (
              <p className="hint filebox__needs-version">
                A file goes into a version, and this item has none yet: open one under “New version”, then upload.
              </p>
            )}
            <input
              ref={chooser}
              type="file"
              aria-label="Upload the master file"
              // Refused, not disabled: the upload it starts keeps the focus here while it runs.
              aria-disabled={busy || !version}
              onClick={(e) => {
                if (busy || !version) e.preventDefault();
              }}
              onChange={(e) => void choose(e.currentTarget.files?.[0])}
            />
            <UploadMeter feed={progress} />
          </section>

          <section className="card" aria-label="How it lands">
            <h2>How it lands</h2>
            <p className="hint">Two scores, not nine. Only these two change a recommendation.</p>
            <div className="itemeditor__scores">
              {SCORE_FIELDS.map(({ key, label }) => (
                <div className="field" key={key}>
                  <label htmlFor={`${ids}-${key}`}>{label}</label>
                  <select
                    id={`${ids}-${key}`}
                    value={signals[key] === null || signals[key] === undefined ? "" : String(signals[key])}
                    onChange={(e) => editSignals({ [key]: e.target.value === "" ? null : Number(e.target.value) })}
                  >
                    <option value="">Not judged</option>
                    {[1, 2, 3, 4, 5].map((n) => (
                      <option key={n} value={String(n)}>
                        {n} / 5
                      </option>
                    ))}
                  </select>
                </div>
              ))}
            </div>
            {CUE_FIELDS.map(({ key, label, placeholder }) => (
              <div className="field" key={key}>
                <label htmlFor={`${ids}-${key}`}>{label}</label>
                <textarea
                  id={`${ids}-${key}`}
                  value={signals[key] ?? ""}
                  placeholder={placeholder}
                  onChange={(e) => editSignals({ [key]: e.target.value === "" ? null : e.target.value })}
                />
              </div>
            ))}
          </section>
        </div>

        <div className="stack">
          <section className="card" aria-label="What it is">
            <h2>What it is</h2>
            <div className="field">
              <label htmlFor={`${ids}-title`}>{FIELD_LABELS.title}</label>
              <input
                id={`${ids}-title`}
                type="text"
                value={item.title}
                {...titleRefusalProps}
                onChange={(e) => {
                  const value = e.target.value;
                  edit((i) => ({ ...i, title: value }));
                }}
              />
            </div>
            <div className="field">
              <label htmlFor={`${ids}-summary`}>{FIELD_LABELS.summary}</label>
              <textarea
                id={`${ids}-summary`}
                value={item.summary ?? ""}
                onChange={(e) => {
                  const value = e.target.value;
                  edit((i) => ({ ...i, summary: value === "" ? null : value }));
                }}
              />
            </div>
          </section>

          <section className="card" aria-label="Where it fits">
            <h2>Where it fits</h2>
            <p className="hint">
              These three are what reps filter by, and this workspace can add its own values to any of them in the
              library’s filter panel.
            </p>
            {FACET_KEYS.map((facet) => {
              const carried = item.tags.facets[facet] ?? [];
              return (
                <div className="facetrow" key={facet} role="group" aria-label={FACET_LABELS[facet]}>
                  <div className="label">{FACET_LABELS[facet]}</div>
                  <div className="chips">
                    {selectFacetValues(state, facet, carried).map((value) => {
                      const on = carried.includes(value);
                      return (
                        <button
                          key={value}
                          type="button"
                          className={on ? "chip active" : "chip"}
                          aria-pressed={on}
                          onClick={() => pressFacet(facet, value)}
                        >
                          {humanize(value)}
                        </button>
                      );
                    })}
                    {admin ? <FacetAdder facet={facet} /> : null}
                  </div>
                </div>
              );
            })}
          </section>

          <section className="card" aria-label="New version">
            <h2>New version</h2>
            <p className="hint">
              A changelog is required, because “which deck did we show them, and what changed since” is the question this
              system exists to answer.
            </p>
            <div className="row itemeditor__version">
              <input
                type="text"
                value={changelog}
                placeholder="What changed, in one line"
                aria-label="What changed, in one line"
                onChange={(e) => setChangelog(e.target.value)}
              />
              <RefusableButton
                className="secondary"
                refusing={busy || changelogRefusal(changelog) === CHANGELOG_TOO_SHORT_MESSAGE}
                onClick={() => void openVersion()}
              >
                Open a new version
              </RefusableButton>
            </div>
          </section>
        </div>
      </div>
    </div>
  );
}

interface ProgressFeed {
  read(): UploadProgress | null;
  subscribe(listener: () => void): () => void;
  set(progress: UploadProgress | null): void;
}

function progressFeed(): ProgressFeed {
  let current: UploadProgress | null = null;
  const listeners = new Set<() => void>();
  return {
    read: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(progress) {
      current = progress;
      for (const listener of listeners) listener();
    },
  };
}

/** The running upload's line and bar, nothing while none runs. */
function UploadMeter({ feed }: { feed: ProgressFeed }) {
  const upload = useSyncExternalStore(feed.subscribe, feed.read);
  if (!upload) return null;
  const percent = upload.percent ?? 0;
  return (
    <div className="stack filebox__progress">
      <div>
        {upload.phase === "reading" ? `Reading the file… ${percent}%` : `Uploading ${percent}%`}{" "}
        <span className="hint">{formatBytes(upload.total)}</span>
      </div>
      <div
        className="upload"
        role="progressbar"
        aria-label="Upload progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div style={{ transform: `scaleX(${percent / 100})` }} />
      </div>
    </div>
  );
}
