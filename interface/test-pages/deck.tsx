// A page for the end-to-end tests and the deck benchmark only: the deck
// viewer and the linked player on a stage of their own, and the decks'
// covers as the provider draws them. Built into the automation shell's
// interface only (KELVOR_AUTOMATION=1), never into a release.
//
//   ?handle=<stored file path>&page=N   the viewer on a stored deck; a clicked link opens the player over it
//                                       (handed over once the PDF engine runs, as in a stage window;
//                                       &cold hands it over at once, the engine starting with it)
//   ?player=<address>                   the player alone
//   ?covers                             the catalogue's decks with their drawn covers
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { DeckViewer } from "../src/features/present/DeckViewer";
import { StagePlayer } from "../src/features/present/StagePlayer";
import { thumbnailKey } from "../src/lib/covers";
import { startPdfEngine } from "../src/lib/pdf";
import { createPlatform, type StoredBlob } from "../src/platform";
import { PresenterProvider, usePresenter } from "../src/state/PresenterProvider";
import "../src/styles.css";

/** What the tests read and drive through WebDriver. */
export interface DeckProbe {
  /** The deck's address once resolved. */
  url: string | null;
  loaded: number[];
  pages: number[];
  links: string[];
  closes: number;
  /**
   * performance.now() when the viewer was given the address, when it first
   * told its page count (the document open and page 1's shape read), and when
   * a page was first drawn.
   */
  openedAt: number | null;
  loadedAt: number | null;
  firstDrawnAt: number | null;
  setPage(page: number): void;
  /** Live page bitmaps: how many and their bytes (4 per pixel). */
  bitmaps(): { count: number; bytes: number };
}

declare global {
  interface Window {
    __deckProbe: DeckProbe;
  }
}

const params = new URLSearchParams(window.location.search);

const probe: DeckProbe = {
  url: null,
  loaded: [],
  pages: [],
  links: [],
  closes: 0,
  openedAt: null,
  loadedAt: null,
  firstDrawnAt: null,
  setPage: () => undefined,
  bitmaps() {
    const live = [...document.querySelectorAll<HTMLCanvasElement>(".deck-page canvas")].filter((c) => c.width > 0);
    return { count: live.length, bytes: live.reduce((sum, c) => sum + c.width * c.height * 4, 0) };
  },
};
window.__deckProbe = probe;

new MutationObserver(() => {
  if (probe.firstDrawnAt === null && document.querySelector("canvas[data-drawn-width]")) {
    probe.firstDrawnAt = performance.now();
  }
}).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-drawn-width"] });

function ViewerStage({ handle, initialPage }: { handle: string; initialPage: number }) {
  const [url, setUrl] = useState<string | null>(null);
  const [page, setPage] = useState(initialPage);
  const [linked, setLinked] = useState<string | null>(null);
  useEffect(() => {
    probe.setPage = setPage;
    const blob = { handle, mime: "application/pdf" } as StoredBlob;
    const engine = params.has("cold") ? Promise.resolve() : startPdfEngine();
    void engine
      .then(() => createPlatform().resolveUrl(blob))
      .then((resolved) => {
        probe.url = resolved;
        probe.openedAt = performance.now();
        setUrl(resolved);
      });
  }, [handle]);
  if (!url) return <div className="stage" />;
  return (
    <div className="stage">
      <DeckViewer
        url={url}
        page={page}
        onLoaded={(count) => {
          probe.loadedAt ??= performance.now();
          probe.loaded.push(count);
        }}
        onPageChange={(p) => {
          probe.pages.push(p);
          setPage(p);
        }}
        onLink={(address) => {
          probe.links.push(address);
          setLinked(address);
        }}
      />
      {linked ? (
        <StagePlayer
          url={linked}
          onClose={() => {
            probe.closes += 1;
            setLinked(null);
          }}
        />
      ) : null}
    </div>
  );
}

function Covers() {
  const { state } = usePresenter();
  const decks = state.manifest?.items.filter((item) => item.kind === "deck") ?? [];
  return (
    <ul className="stack" data-covers={state.status}>
      {decks.map((item) => {
        const cover = state.thumbnails[thumbnailKey(item)];
        return (
          <li key={item.itemId} data-item={item.itemId} data-ready={state.local.versions[item.itemId]?.state ?? ""}>
            <span>{item.title}</span>
            {cover ? <img src={cover} alt="" width={320} /> : null}
          </li>
        );
      })}
    </ul>
  );
}

function Page() {
  const handle = params.get("handle");
  const player = params.get("player");
  if (params.has("covers")) {
    return (
      <PresenterProvider>
        <Covers />
      </PresenterProvider>
    );
  }
  if (player !== null) {
    return (
      <div className="stage">
        <StagePlayer url={player} onClose={() => (probe.closes += 1)} />
      </div>
    );
  }
  if (handle !== null) return <ViewerStage handle={handle} initialPage={Number(params.get("page") ?? 1)} />;
  return <p>Nothing asked.</p>;
}

const root = document.getElementById("root")!;
root.style.height = "100vh";
createRoot(root).render(<Page />);
