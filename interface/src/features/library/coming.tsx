// Places in the library frame for screens that later builds bring: the
// studio. Until then it shows a plain panel saying so, so the frame around it
// (the main area's order, the rail, the view state) already works as it will.

function Coming({ title, text }: { title: string; text: string }) {
  return (
    <section className="card coming" data-coming={title}>
      <h2>{title}</h2>
      <p className="hint">{text}</p>
    </section>
  );
}

export type StudioSection = "studio:attention" | "studio:library" | "studio:team";

const STUDIO_TITLES: Readonly<Record<StudioSection, string>> = {
  "studio:attention": "Needs attention",
  "studio:library": "Catalogue",
  "studio:team": "Team",
};

export function StudioScreen({ section }: { section: StudioSection }) {
  return <Coming title={`Studio · ${STUDIO_TITLES[section]}`} text="The studio is coming in a later build." />;
}
