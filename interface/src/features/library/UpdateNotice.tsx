// The update notice: a chip in the application bar when a newer build is
// published, never a dialog, and nothing installs itself. It is silent
// whenever it cannot tell. Its view state goes with it, so the library shown
// again asks again at once.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { formatBytes } from "@kelvor/shared";
import { RefusableButton, focusPast, useFocusHandoff } from "../../components/focus";
import { Icon } from "../../components/Icon";
import { installAdvice, messageOf } from "../../lib/failure";
import { shouldRecheck, updateVerdict } from "../../lib/updatePolicy";
import type { UpdateCheck, UpdateOutcome } from "../../platform/types";
import { usePresenter } from "../../state/PresenterProvider";
import { installRunning, runInstall, subscribeInstall } from "./installSlot";

const PRODUCT = "Kelvor Zuzozeviz";
export const UPDATE_PANEL_ID = "update-panel";
export const INSTALLED_NOTE = `The disk image is open. Drag ${PRODUCT} into Applications, replacing the old copy, then reopen it.`;
export const INSTALLED_PACKAGE_NOTE = `The package is open in your software installer. Install it there, replacing the old version, then reopen ${PRODUCT}.`;

/** What the rep does next, by what the install handed to the desktop. */
export function installedNote(outcome: UpdateOutcome): string {
  return outcome.kind === "package" ? INSTALLED_PACKAGE_NOTE : INSTALLED_NOTE;
}

export function UpdateNotice() {
  const { platform, baseUrl } = usePresenter();
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const lastCheckMs = useRef<number | null>(null);
  const [open, setOpen] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const [doneNote, setDoneNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [rereading, setRereading] = useState(false);
  const installing = useSyncExternalStore(subscribeInstall, installRunning);
  const mounted = useRef(true);
  const opener = useRef<HTMLButtonElement>(null);
  const notice = useRef<HTMLDivElement>(null);
  // The install's end takes its buttons away: the focus comes to what to do next.
  const installedLine = useRef<HTMLParagraphElement>(null);
  useFocusHandoff(installedLine, doneNote);

  const ask = useCallback(() => {
    if (!platform.capabilities.selfUpdate) return;
    const now = Date.now();
    if (!shouldRecheck(lastCheckMs.current, now)) return;
    // Stamped before the request: a check that hangs has still been made.
    lastCheckMs.current = now;
    // A fault of the seam, thrown or rejected, is as silent as no answer.
    let asked: Promise<UpdateCheck>;
    try {
      asked = platform.checkForUpdate(baseUrl);
    } catch {
      return;
    }
    asked.then(
      (answer) => {
        if (mounted.current) setCheck(answer);
      },
      () => undefined,
    );
  }, [platform, baseUrl]);

  // After a failed install the offer may be stale: a version published again
  // with another file has another digest, and the old offer would fail at
  // every try. It is read again before the next try; an answer without a
  // build keeps the one held.
  const reread = useCallback(() => {
    let asked: Promise<UpdateCheck>;
    try {
      asked = platform.checkForUpdate(baseUrl);
    } catch {
      return;
    }
    lastCheckMs.current = Date.now();
    setRereading(true);
    asked
      .then(
        (answer) => {
          if (mounted.current && answer.build) setCheck(answer);
        },
        () => undefined,
      )
      .finally(() => {
        if (mounted.current) setRereading(false);
      });
  }, [platform, baseUrl]);

  useEffect(() => {
    mounted.current = true;
    ask();
    window.addEventListener("focus", ask);
    return () => {
      mounted.current = false;
      window.removeEventListener("focus", ask);
    };
  }, [ask]);

  const verdict = check ? updateVerdict(check) : null;
  if (!verdict || verdict.kind !== "available" || verdict.build.version === refused) return null;
  const build = verdict.build;

  const install = () => {
    const started = runInstall(platform, build);
    if (!started) return;
    setProblem(null);
    started.then(
      (outcome) => {
        if (mounted.current) setDoneNote(installedNote(outcome));
      },
      (e: unknown) => {
        // The shell rejects with its own sentence; it is shown as it stands
        // unless a rep needs other words to act on it.
        if (!mounted.current) return;
        setProblem(installAdvice(messageOf(e, "The update could not be installed")));
        reread();
      },
    );
  };

  const notNow = () => {
    // The notice goes with its panel: the focus goes on to the bar's next control first.
    if (notice.current?.contains(document.activeElement)) focusPast(notice.current);
    setRefused(build.version);
    setOpen(false);
  };

  // Escape closes the panel from the chip or from inside it, and the focus goes back to the chip.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Escape" || !open) return;
    e.preventDefault();
    setOpen(false);
    opener.current?.focus();
  };

  return (
    <div ref={notice} className="updatechip" onKeyDown={onKeyDown}>
      <button
        ref={opener}
        type="button"
        className="chip"
        title={`${PRODUCT} ${build.version} is available`}
        aria-expanded={open}
        aria-controls={open ? UPDATE_PANEL_ID : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="download" size={16} />
        Update {build.version}
      </button>
      {open ? (
        <div className="updatepanel" id={UPDATE_PANEL_ID}>
          <div className="updatepanel__head">
            <span className="updatepanel__label">
              {PRODUCT} {build.version}
            </span>
            <span className="faint mono">{formatBytes(build.bytes)}</span>
          </div>
          {typeof build.notes === "string" && build.notes !== "" ? (
            <p className="updatepanel__note">{build.notes}</p>
          ) : null}
          <p className="updatepanel__meta">
            {check?.running ? `You are running ${check.running}. ` : ""}
            Downloading it verifies it against the digest the site published before anything is installed.
          </p>
          {problem ? (
            <div className="updatepanel__problem" role="alert">
              {problem}
            </div>
          ) : null}
          {doneNote ? (
            <p ref={installedLine} className="updatepanel__note" tabIndex={-1}>
              {doneNote}
            </p>
          ) : (
            <div className="updatepanel__actions">
              <RefusableButton className="chip" refusing={installing || rereading} onClick={install}>
                {installing ? "Getting it…" : "Update now"}
              </RefusableButton>
              <RefusableButton className="chip" refusing={installing} onClick={notNow}>
                Not now
              </RefusableButton>
            </div>
          )}
        </div>
      ) : null}
    </div>
  );
}
