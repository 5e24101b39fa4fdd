// Places in the library frame for screens that later builds bring: the item
// page, the run of show and the guided suggestion. Until then
// each shows a plain panel saying so, so the frame around them (the main
// area's order, the rail, the view state) already works as it will.
import type { BuyerContext } from "@kelvor/shared";
import { Icon } from "../../components/Icon";
import { usePresenter } from "../../state/PresenterProvider";
import type { LibraryRow } from "../../state/libraryQueries";
import { RelatedCard } from "./RelatedCard";

function Coming({ title, text }: { title: string; text: string }) {
  return (
    <section className="card coming" data-coming={title}>
      <h2>{title}</h2>
      <p className="hint">{text}</p>
    </section>
  );
}

export interface WatchScreenProps {
  row: LibraryRow;
  related: readonly LibraryRow[];
  onBack(): void;
  onOpen(itemId: string): void;
}

export function WatchScreen({ row, related, onBack, onOpen }: WatchScreenProps) {
  return (
    <div className="watch" data-item={row.item.itemId}>
      <div>
        <button type="button" className="btn ghost watch__back" onClick={onBack}>
          <Icon name="back" size={18} /> Back
        </button>
        <Coming title={row.item.title} text="The item page, with its preview and presenting, is coming in a later build." />
      </div>
      <div className="wlist">
        {related.map((r) => (
          <RelatedCard key={r.item.itemId} row={r} onSelect={onOpen} />
        ))}
      </div>
    </div>
  );
}

export function RunOfShowPanel() {
  const { state } = usePresenter();
  const n = state.planned.length;
  return (
    <Coming
      title="Your run of show"
      text={`The run-of-show editor is coming in a later build. ${n === 1 ? "1 item is" : `${n} items are`} queued on this laptop.`}
    />
  );
}

export interface GuidedPanelProps {
  context: BuyerContext;
  onContextChange(context: BuyerContext): void;
}

export function GuidedPanel(_props: GuidedPanelProps) {
  return <Coming title="Plan a meeting" text="Suggestions for a described meeting are coming in a later build." />;
}

export type StudioSection = "studio:attention" | "studio:library" | "studio:team";
