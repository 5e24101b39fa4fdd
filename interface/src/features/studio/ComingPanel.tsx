// What a studio section that is not built yet shows in its place.
import type { ReactNode } from "react";

export function ComingPanel({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="stack studio-coming">
      <div className="empty-state">
        <h2>{title}</h2>
        <p>This part of the studio is coming.</p>
      </div>
      {children}
    </div>
  );
}
