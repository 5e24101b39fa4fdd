// Naming a new item: the one thing it needs before it has a file. The file decides its kind
// later, and everything else is decided in the editor that opens next.
import { useId, useRef, useState, type FormEvent } from "react";
import { isBlankText, titleRefusal } from "@kelvor/shared";
import { Dialog } from "../../components/Dialog";
import { RefusableButton } from "../../components/focus";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";
import { studioApi } from "./api";

export interface NewItemDialogProps {
  onClose(): void;
  onCreated(id: string): void;
}

export function NewItemDialog({ onClose, onCreated }: NewItemDialogProps) {
  const { api } = usePresenter();
  const titleId = useId();
  const fieldId = useId();
  const field = useRef<HTMLInputElement>(null);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const title = name.trim();
    if (isBlankText(title) || busy) return;
    // The server refuses with the same sentence; saying it here spares the trip.
    const refusal = titleRefusal(title);
    if (refusal) {
      setError(refusal);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      // The kind is a placeholder the request must carry: the first upload reclassifies the item.
      const created = await studioApi.createItem(api, { title, kind: "video", summary: null, clientName: null });
      onCreated(created.id);
    } catch (failure) {
      setError(messageOf(failure, "Could not create that item"));
      setBusy(false);
    }
  };

  return (
    <Dialog labelledBy={titleId} className="newitem" onClose={onClose} initialFocus={field}>
      <form onSubmit={submit} noValidate>
        <div className="modal__head">
          <div className="label">New item</div>
          <h2 id={titleId}>What is it called?</h2>
          <div className="hint">
            The name is the only thing that has to exist now. The file decides whether it is a video, an image or a
            deck when you upload it, and the rest is in the editor this opens next.
          </div>
        </div>
        {error ? (
          <div className="error-banner" role="alert">
            {error}
          </div>
        ) : null}
        <div className="field">
          <label htmlFor={fieldId}>Name</label>
          <input
            ref={field}
            id={fieldId}
            type="text"
            value={name}
            autoComplete="off"
            placeholder="Harbour Quarter — brand film"
            readOnly={busy}
            onChange={(e) => setName(e.target.value)}
          />
        </div>
        <div className="modal__foot">
          <div className="hint">Named now, described later.</div>
          <RefusableButton className="secondary" onClick={onClose} refusing={busy}>
            Cancel
          </RefusableButton>
          <RefusableButton type="submit" refusing={busy || isBlankText(name)}>
            {busy ? "Creating…" : "Create and open"}
          </RefusableButton>
        </div>
      </form>
    </Dialog>
  );
}
