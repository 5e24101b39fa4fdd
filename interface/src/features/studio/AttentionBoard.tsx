// The attention board: what reps can see, what waits on somebody's judgement, what the server
// still has to convert and what failed. Every row is a thing to do and opens the work in place.
import { useRef, useState } from "react";
import { formatBytes, formatDurationMs, formatRelative, type ItemKind } from "@kelvor/shared";
import { RefusableButton, useFocusHandoff } from "../../components/focus";
import { Icon } from "../../components/Icon";
import { usePresenter } from "../../state/PresenterProvider";
import { studioApi, type FailedArtifact, type StudioBoard } from "./api";
import { describeConversion } from "./conversion";
import { ItemEditor } from "./ItemEditor";
import { JudgeDialog } from "./JudgeDialog";
import { LoadFailure } from "./LoadFailure";
import { ListCard, Stat, type ListRow } from "./ListCard";
import { useLoad } from "./useLoad";

interface Judging {
  id: string;
  title: string;
  kind: ItemKind;
}

const loadBoard = studioApi.board;

export function AttentionBoard() {
  const { state, syncNow } = usePresenter();
  const board = useLoad(loadBoard, "Could not load the board");
  const [judging, setJudging] = useState<Judging | null>(null);
  const [opened, setOpened] = useState<string | null>(null);
  // Closing the editor takes its way back off the screen: the focus comes to the heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(heading, opened);
  // A judged row leaves its list when the board is read again: the focus goes to the list's
  // heading, where the next row to judge is.
  const judgeHeading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(judgeHeading, board.data);
  // A row judged here leaves its list at once, not when the board is read again, so the focus
  // never goes back to it; the next read says for itself what is still to judge.
  const [judgedHere, setJudgedHere] = useState<{ of: StudioBoard | null; ids: readonly string[] }>({ of: null, ids: [] });
  useFocusHandoff(judgeHeading, judgedHere);
  // Opened in place of a view that took the focus with it, the board holds it on its loading line.
  const loadingLine = useRef<HTMLParagraphElement>(null);
  useFocusHandoff(loadingLine, board.data === null);

  if (opened !== null) {
    return (
      <ItemEditor
        itemId={opened}
        backLabel="Back to needs attention"
        onClose={() => {
          setOpened(null);
          void board.reload();
        }}
      />
    );
  }

  const b = board.data;
  if (!b) {
    if (board.error) return <LoadFailure load={board} />;
    return board.busy ? (
      <p ref={loadingLine} className="blank-hint" tabIndex={-1}>
        Reading the catalogue…
      </p>
    ) : null;
  }

  const unjudged = b.missingSignals.length;
  const published = b.counts.published;
  const judged = Math.max(0, published - unjudged);
  const problems = b.processing.failed + b.processing.derivationFailed;
  const converting = b.derivationsInFlight.length;
  const failedUploads = b.processing.failed;

  const rows = boardRows(b, judgedHere.of === b ? judgedHere.ids : []);

  return (
    <div className="studio-board stack" data-section="studio:attention">
      <header className="pagehead">
        <div>
          <h1 ref={heading} tabIndex={-1}>
            Needs attention
          </h1>
          <p className="hint">
            What reps can see right now, what is waiting on somebody’s judgement, and what still has to be converted
            before it is usable.
          </p>
        </div>
        <div className="row">
          <button type="button" className="secondary" onClick={() => void syncNow()}>
            <Icon name="sync" size={18} /> Sync this laptop
          </button>
          <RefusableButton className="secondary" refusing={board.busy} onClick={() => void board.reload()}>
            {board.busy ? "Refreshing…" : "Refresh"}
          </RefusableButton>
        </div>
      </header>

      <LoadFailure load={board} kept="The board below is as it was last read." />

      {failedUploads > 0 ? (
        <div className="error-banner" role="alert">
          {failedUploads === 1 ? `${failedUploads} upload failed.` : `${failedUploads} uploads failed.`} Those bytes may
          not exist anywhere else — check the list below before anything else.
        </div>
      ) : null}

      <div className="statgrid">
        <Stat label="Live for reps" value={b.counts.live ?? published} note={`${b.counts.draft} draft`} />
        <Stat
          label="Waiting on judgement"
          value={unjudged}
          note={published > 0 ? `${judged} of ${published} judged` : "nothing published yet"}
          warn
        />
        <Stat
          label="Live but unplayable"
          value={b.unplayable.length}
          note={b.unplayable.length > 0 ? "no file a rep could open" : "every live item has media"}
          warn
        />
        <Stat
          label="Still converting"
          value={converting}
          note={
            converting > 0
              ? "waiting for a derivative"
              : problems > 0
                ? problems === 1
                  ? "1 problem"
                  : `${problems} problems`
                : "nothing failed"
          }
          warn={converting > 0 || problems > 0}
        />
      </div>

      <ListCard
        title="Waiting on judgement"
        hint="Published, but nobody has said how it lands. Guided mode cannot use these. Open one to judge it here."
        empty="Every published item has been judged. This is the good state."
        rows={rows.missingSignals}
        headingRef={judgeHeading}
        actionLabel="Judge"
        onOpen={(id) => {
          const row = b.missingSignals.find((r) => r.id === id);
          if (row) setJudging({ id: row.id, title: row.title, kind: row.kind });
        }}
      />
      <ListCard
        title="Live but unplayable"
        hint="Published, but reps get nothing of it: no file yet, an upload that never finished, or a master nothing playable could be made from. Open one to see why."
        empty="Every published item has something playable attached."
        rows={rows.unplayable}
        actionLabel="Open"
        onOpen={setOpened}
      />
      <ListCard
        title="Still converting"
        hint="The master is here and a rep cannot get the file they play yet. This is the only thing the number above counts."
        empty="Nothing is waiting on the worker. Every master has the file reps play."
        rows={rows.converting}
        actionLabel="Open"
        onOpen={setOpened}
      />
      {rows.pending.length > 0 ? (
        <ListCard
          title="Uploads that never finished"
          hint="Started, never committed — so there are no playable bytes and nothing to convert. These are not counted as converting."
          empty=""
          rows={rows.pending}
          actionLabel="Open"
          onOpen={setOpened}
        />
      ) : null}
      <ListCard
        title="Conversion problems"
        hint="Each row says what reps get meanwhile. A failed cover leaves them the file they play; a failed proxy, picture or PDF leaves them the file they had before, or nothing. A failed upload is a broken asset."
        empty="Nothing failed. Every upload was converted."
        rows={rows.failed}
        actionLabel="Open"
        onOpen={setOpened}
      />

      <section className="card" aria-label="What reps actually watch">
        <h2>What reps actually watch</h2>
        <p className="hint">
          The first real evidence about which work is worth keeping. It beats any internal opinion, including ours.
        </p>
        {b.mostShown.length === 0 ? (
          <p className="empty">No presentations recorded yet. This fills in as reps present from this app.</p>
        ) : (
          <table>
            <tbody>
              {b.mostShown.map((m) => (
                <tr key={m.itemId}>
                  <td>{m.title}</td>
                  <td className="num">{m.shows}×</td>
                  <td className="num">{formatDurationMs(m.avgDwellMs)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <p className="hint">
        Catalogue revision {b.revision} · last published {formatRelative(b.lastPublishAt)} · signed in as{" "}
        {state.user?.email ?? ""}
      </p>

      {judging ? (
        <JudgeDialog
          itemId={judging.id}
          title={judging.title}
          kind={judging.kind}
          onClose={() => setJudging(null)}
          onJudged={() => {
            setJudgedHere((j) => ({ of: b, ids: j.of === b ? [...j.ids, judging.id] : [judging.id] }));
            void board.reload();
          }}
        />
      ) : null}
    </div>
  );
}

/** What a failed row adds about what reps get meanwhile. */
const REPS_MEANWHILE: Record<NonNullable<FailedArtifact["reps"]> | "unknown", string> = {
  "this-file": " · reps still get it",
  "earlier-file": " · reps keep the file they had",
  nothing: " · reps get nothing of it",
  "not-live": "",
  unknown: "",
};

function boardRows(
  b: StudioBoard,
  judged: readonly string[],
): Record<"missingSignals" | "unplayable" | "converting" | "pending" | "failed", ListRow[]> {
  return {
    missingSignals: b.missingSignals.filter((r) => !judged.includes(r.id)).map((r) => ({ key: r.id, label: r.title, meta: r.kind })),
    unplayable: b.unplayable.map((r) => ({
      key: r.id,
      label: r.title,
      meta:
        r.reason === "unfinished-upload"
          ? `${r.kind} · upload never finished: ${r.filename ?? "unknown file"}`
          : r.reason === "conversion-failed"
            ? `${r.kind} · nothing a rep can play came of ${r.filename ?? "the master"}`
            : `${r.kind} · no file uploaded yet`,
    })),
    converting: b.derivationsInFlight.map((r) => ({ key: r.itemId, label: r.title, meta: describeConversion(r) })),
    pending: b.pendingUploads.map((r) => ({
      key: r.itemId,
      label: r.itemTitle,
      meta: `${r.filename} · ${formatBytes(r.bytes)} · started ${formatRelative(r.startedAt)}`,
    })),
    // The server names the failed artifact's item; a row without one has nowhere to lead.
    failed: b.failedArtifacts.map((r) => ({
      key: typeof r.itemId === "string" && r.itemId !== "" ? r.itemId : null,
      label: r.itemTitle,
      meta: `${r.error ? `${r.filename} — ${r.error}` : r.filename}${REPS_MEANWHILE[r.reps ?? "unknown"]}`,
    })),
  };
}
