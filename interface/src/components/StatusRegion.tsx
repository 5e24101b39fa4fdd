// A line a screen reader reads out, politely, each time its text changes; drawn nowhere. It
// must be on the page before the text it is to say, so its owner keeps it there, empty when
// there is nothing to say.
export function StatusRegion({ text }: { text: string }) {
  return (
    <span className="visually-hidden" role="status">
      {text}
    </span>
  );
}
