// The studio's entry inside the library shell. The rail offers its sections only to roles that
// may use them, but that is a drawing decision: the role is checked again here, and the server
// refuses every studio call below an administrator whatever is drawn.
import { isStudioRole } from "@kelvor/shared";
import { usePresenter } from "../../state/PresenterProvider";
import { AttentionBoard } from "./AttentionBoard";
import { CataloguePanel } from "./CataloguePanel";
import { TeamPanel } from "./TeamPanel";

export type StudioSectionId = "studio:attention" | "studio:library" | "studio:team";

export function StudioScreen({ section }: { section: string }) {
  const { state } = usePresenter();
  const user = state.user;
  if (!user || !isStudioRole(user.role)) {
    return (
      <div className="empty-state">
        <h2>The studio is not part of your account</h2>
        <p>This is where the catalogue is edited and access is granted. Your account browses the portfolio and presents it.</p>
      </div>
    );
  }
  // Keyed by section: leaving one discards its view state, and coming back loads afresh.
  if (section === "studio:library") return <CataloguePanel key={section} />;
  if (section === "studio:team") return <TeamPanel key={section} />;
  return <AttentionBoard key="studio:attention" />;
}
