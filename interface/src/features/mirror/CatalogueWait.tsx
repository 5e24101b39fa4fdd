// Signed in, but no catalogue held yet (the re-read after a first password,
// say, is on its way or has failed): the loading line, what went wrong, and a
// way to try again. The library would open empty and say nothing.
import { Brand } from "../../components/Brand";
import { useRef } from "react";
import { RefusableButton, useFocusHandoff } from "../../components/focus";

export interface CatalogueWaitProps {
  error: string | null;
  notice: string | null;
  running: boolean;
  onRetry(): void;
}

export function CatalogueWait({ error, notice, running, onRetry }: CatalogueWaitProps) {
  // Arriving from a form that has gone (the first password saved), the focus starts here.
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusHandoff(heading, null);
  return (
    <main className="center" data-screen="gate">
      <div className="panel gate">
        <Brand caption="Portfolio" />
        <h1 ref={heading} className="gate__title" tabIndex={-1}>
          Getting this laptop ready
        </h1>
        <p className="hint">Reading the catalogue…</p>
        {error ? <div className="banner error">{error}</div> : null}
        {notice ? <div className="banner info">{notice}</div> : null}
        <div className="gate__actions">
          <RefusableButton onClick={onRetry} refusing={running}>
            Try again
          </RefusableButton>
        </div>
      </div>
    </main>
  );
}
