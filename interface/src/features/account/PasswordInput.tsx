// A password field with its reveal control inside it.
import { useLayoutEffect, useRef, useState, type Ref } from "react";
import { Icon } from "../../components/Icon";

export interface PasswordInputProps {
  id: string;
  value: string;
  onChange(value: string): void;
  autoComplete: "current-password" | "new-password" | "off";
  /** While a request runs: the field keeps the focus and refuses typing. */
  readOnly?: boolean;
  required?: boolean;
  autoFocus?: boolean;
  /** Shown in clear at first; hidden when not given. */
  initiallyShown?: boolean;
  inputRef?: Ref<HTMLInputElement>;
  "aria-invalid"?: boolean;
  "aria-describedby"?: string;
}

export function PasswordInput({
  id,
  value,
  onChange,
  autoComplete,
  readOnly = false,
  required = false,
  autoFocus = false,
  initiallyShown = false,
  inputRef,
  "aria-invalid": invalid,
  "aria-describedby": describedBy,
}: PasswordInputProps) {
  const [shown, setShown] = useState(initiallyShown);
  const own = useRef<HTMLInputElement | null>(null);
  // The caret as it was when the type switched; a type change may reset it.
  const caret = useRef<{ start: number | null; end: number | null } | null>(null);

  const setInput = (node: HTMLInputElement | null) => {
    own.current = node;
    if (typeof inputRef === "function") inputRef(node);
    else if (inputRef) inputRef.current = node;
  };

  useLayoutEffect(() => {
    const input = own.current;
    const saved = caret.current;
    caret.current = null;
    if (!input || !saved || document.activeElement !== input) return;
    try {
      input.setSelectionRange(saved.start, saved.end);
    } catch {
      // some input types refuse a selection; nothing to restore then
    }
  }, [shown]);

  const toggle = () => {
    const input = own.current;
    caret.current = input ? { start: input.selectionStart, end: input.selectionEnd } : null;
    setShown((s) => !s);
  };

  const label = shown ? "Hide the password" : "Show the password";
  return (
    <div className="field__input">
      <input
        ref={setInput}
        id={id}
        type={shown ? "text" : "password"}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        autoComplete={autoComplete}
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        readOnly={readOnly}
        required={required}
        autoFocus={autoFocus}
        aria-invalid={invalid}
        aria-describedby={describedBy}
      />
      <button
        type="button"
        className="field__reveal"
        aria-label={label}
        title={label}
        aria-pressed={shown}
        aria-controls={id}
        // Keeping the focus in the field: a click that first blurred the input
        // re-rendered the field and pulled the button from under the pointer.
        onMouseDown={(e) => e.preventDefault()}
        onClick={toggle}
      >
        <Icon name={shown ? "eyeOff" : "eye"} size={18} />
      </button>
    </div>
  );
}
