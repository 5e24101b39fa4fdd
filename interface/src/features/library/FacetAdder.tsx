// Adding a value to one of the extendable facets, inline where the values
// are offered (the filter panel and the studio's item editor). What happened
// is told through the notice; the adder closes either way.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { FACET_LABELS, type FacetKey } from "@kelvor/shared";
import { RefusableButton, useFocusHandoff } from "../../components/focus";
import { usePresenter } from "../../state/PresenterProvider";

export function FacetAdder({ facet }: { facet: FacetKey }) {
  const { addFacetValue } = usePresenter();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  // Closing takes the field away, by Enter or by Escape: the focus comes back to "＋ Add".
  const opener = useRef<HTMLButtonElement>(null);
  useFocusHandoff(opener, open);
  const name = FACET_LABELS[facet];
  const lower = name.toLowerCase();

  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);

  const close = () => {
    setText("");
    setOpen(false);
  };

  const submit = async () => {
    const value = text.trim();
    if (value === "" || busy) return;
    setBusy(true);
    try {
      await addFacetValue(facet, value);
    } finally {
      setBusy(false);
      close();
    }
  };

  if (!open) {
    return (
      <button ref={opener} type="button" className="chip ghostchip" title={`Add a ${lower}`} onClick={() => setOpen(true)}>
        <span className="fwplus">＋</span> Add
      </button>
    );
  }

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  };

  return (
    <span className="chipform">
      <input
        ref={field}
        type="text"
        value={text}
        placeholder={name}
        aria-label={`New ${lower}`}
        readOnly={busy}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
      />
      <RefusableButton className="btn tiny" refusing={busy || text.trim() === ""} onClick={() => void submit()}>
        {busy ? "…" : "Add"}
      </RefusableButton>
      <button type="button" className="btn tiny ghost" onClick={close}>
        Cancel
      </button>
    </span>
  );
}
