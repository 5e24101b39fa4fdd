import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ManifestItem } from "@kelvor/shared";
import { cornerNote } from "../../../src/features/library/MediaCard";
import { PreviewDialog, previewFacts } from "../../../src/features/library/PreviewDialog";
import { WatchScreen, watchFacts } from "../../../src/features/library/WatchScreen";
import type { StoredBlob } from "../../../src/platform/types";
import type { AppState } from "../../../src/state/appState";
import { resolvePlayability } from "@kelvor/shared";
import { blobOf, item, localWith, manifest } from "../../state/catalogueFixtures";
import { fakePlatform } from "../../state/fakePlatform";
import { deferred } from "../../api/fakes";
import { contextMocks, readyState, TestStore, WithContext } from "../context";

afterEach(() => {
  cleanup();
});

const NOW = Date.parse("2025-05-03T09:00:00.000Z");

function scored(base: ManifestItem, signals: Partial<ManifestItem["tags"]["signals"]>): ManifestItem {
  return { ...base, tags: { ...base.tags, signals: { ...base.tags.signals, ...signals } } };
}

const FILM = {
  ...item("v", { title: "Harbour film", payloadBytes: 2048 }),
  summary: "A lobby at night.",
  changelog: "Shorter ending",
  versionNo: 3,
};

/** The page over a real reducer, with an adapter whose addresses the test answers. */
function showPage(target: ManifestItem, patch: Partial<AppState> = {}, items: ManifestItem[] = [target]) {
  const answers: Array<{ blob: StoredBlob; answer: ReturnType<typeof deferred<string>> }> = [];
  const platform = fakePlatform({
    overrides: {
      resolveUrl: (blob) => {
        const answer = deferred<string>();
        answers.push({ blob, answer });
        return answer.promise;
      },
    },
  }).platform;
  const store = new TestStore(readyState({ manifest: manifest(items), ...patch }));
  const mocks = contextMocks();
  const Page = ({ id }: { id: string }) => {
    const s = store.getState();
    const it = s.manifest!.items.find((i) => i.itemId === id)!;
    return (
      <WatchScreen row={{ item: it, playability: resolvePlayability(it, s.local) }} related={[]} onBack={() => undefined} onOpen={() => undefined} />
    );
  };
  const view = render(
    <WithContext state={store.getState()} store={store} mocks={mocks} platform={platform}>
      <Page id={target.itemId} />
    </WithContext>,
  );
  const show = (id: string) =>
    view.rerender(
      <WithContext state={store.getState()} store={store} mocks={mocks} platform={platform}>
        <Page id={id} />
      </WithContext>,
    );
  return { store, mocks, answers, show };
}

const player = () => document.querySelector(".watch__player")!;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the item page", () => {
  it("previews an outdated copy live, with Present disabled and the notice naming the older version", async () => {
    const { answers } = showPage(FILM, {
      local: localWith({ v: { versionId: "v-v0", state: "stale" } }),
      blobs: { v: blobOf("v", "v-v0") },
    });
    expect(player().querySelector("video")).toBeNull();
    expect(answers.map((a) => a.blob.versionId)).toEqual(["v-v0"]);
    await act(async () => answers[0]!.answer.resolve("http://127.0.0.1:1/t/v.bin"));
    const video = player().querySelector("video")!;
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:1/t/v.bin");
    expect(video.hasAttribute("controls")).toBe(true);
    const present = button(/Present/);
    expect(present.disabled).toBe(true);
    expect(present.title).toBe("Still arriving on this laptop");
    expect(document.querySelector(".notice")?.textContent).toBe(
      "The copy on this laptop is an older version. It still presents; the newer one is already on its way.",
    );
    expect(document.querySelector(".watch__box")?.textContent).toBe("A lobby at night.Changed in v3: Shorter ending");
  });

  it("drops an address that arrives after the page moved on to another item", async () => {
    const still = { ...item("s", { title: "Night stills", kind: "image" }) };
    const { answers, show } = showPage(FILM, { blobs: { v: blobOf("v"), s: { ...blobOf("s"), mime: "image/png" } } }, [FILM, still]);
    show("s");
    await act(async () => answers[0]!.answer.resolve("http://late/v.bin"));
    expect(player().querySelector("video, img")).toBeNull();
    await act(async () => answers[1]!.answer.resolve("http://now/s.png"));
    expect(player().querySelector("img")?.getAttribute("src")).toBe("http://now/s.png");
    expect(player().querySelector("video")).toBeNull();
  });

  it("resolves again when a download replaces the copy, and shows the cover while it waits or fails", async () => {
    const { answers, store } = showPage(FILM, {
      blobs: { v: blobOf("v", "v-v0") },
      thumbnails: {},
    });
    await act(async () => answers[0]!.answer.reject("asset server stopped"));
    expect(player().textContent).toBe("VIDEONothing to preview");
    act(() => store.dispatch({ type: "blobs", blobs: { v: blobOf("v", "v-v1") } }));
    expect(answers.map((a) => a.blob.versionId)).toEqual(["v-v0", "v-v1"]);
  });

  it("never previews a deck, and reads its pages or the word deck", () => {
    const withPages: ManifestItem = {
      ...item("d", { title: "Pitch", kind: "deck", payloadBytes: 4096 }),
      artifacts: [{ ...item("d", { kind: "deck", payloadBytes: 4096 }).artifacts[0]!, pageCount: 12 }],
    };
    const { answers } = showPage(withPages, { blobs: { d: blobOf("d") } });
    expect(answers).toEqual([]);
    expect(player().textContent).toBe("DECKNo cover yet");
    expect(watchFacts(withPages, NOW)).toBe("v1 · Deck · 4.0 KB · 12 pages · updated 2d ago");
    expect(watchFacts(item("e", { kind: "deck" }), NOW)).toBe("v1 · Deck · 1000 B · deck · updated 2d ago");
  });

  it.each([
    [1, "1 page"],
    [2, "2 pages"],
    [12, "12 pages"],
  ])("counts a deck of %i the same way on the card, the item page and the preview", (pages, words) => {
    const base = item("d", { kind: "deck" });
    const deck: ManifestItem = { ...base, artifacts: [{ ...base.artifacts[0]!, pageCount: pages }] };
    expect(cornerNote(deck)).toBe(words);
    expect(watchFacts(deck, NOW)).toBe(`v1 · Deck · 1000 B · ${words} · updated 2d ago`);
    expect(previewFacts(deck)).toBe(`v1 · ${words} · 1000 B`);
  });

  it("gives a still its nominal runtime in the facts", () => {
    expect(watchFacts(item("i", { kind: "image" }), NOW)).toBe("v1 · Image · 1000 B · 1:00 · updated 2d ago");
  });

  it("sends a rating at every click and flips only the mark", () => {
    const { mocks } = showPage(FILM);
    const up = button("Thumbs up");
    fireEvent.click(up);
    expect(up.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(up);
    expect(up.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(button("Thumbs down"));
    fireEvent.click(up);
    expect(button("Thumbs down").getAttribute("aria-pressed")).toBe("false");
    expect(mocks.rate.mock.calls).toEqual([
      ["v", 1],
      ["v", 1],
      ["v", -1],
      ["v", 1],
    ]);
  });

  it("presents a ready item and queues it from the page", () => {
    const { mocks, store } = showPage(FILM, { local: localWith({ v: { versionId: "v-v1" } }) });
    expect(document.querySelector(".notice")).toBeNull();
    fireEvent.click(button(/Present/));
    expect(mocks.presentSelection).toHaveBeenCalledTimes(1);
    fireEvent.click(button(/Queue/));
    expect(store.getState().planned).toEqual(["v"]);
    expect(button(/Queued/).title).toBe("Take this out of your run of show");
  });

  it("shows only the scores that are set, in their order, and the audience and objection chips", () => {
    showPage(
      scored(FILM, { technicalDepth: 2, wowFactor: 4, audienceFit: ["c-suite"], answersObjection: ["budget"], avoidWhen: "Tiny rooms" }),
    );
    const meters = [...document.querySelectorAll(".score-row")].map((r) => [
      r.querySelector(".score-label")?.textContent,
      r.querySelector(".score-meter")?.getAttribute("aria-label"),
      r.querySelectorAll(".pip.on").length,
    ]);
    expect(meters).toEqual([
      ["Wow factor", "4 of 5", 4],
      ["Technical depth", "2 of 5", 2],
    ]);
    expect([...document.querySelectorAll(".chip.static")].map((c) => c.textContent)).toEqual(["C Suite", "Answers: Budget"]);
    expect(document.querySelector(".cue.avoid")?.textContent).toBe("Put it away whenTiny rooms");
  });

  it("says when nobody has judged the item", () => {
    showPage(FILM);
    expect(screen.getByText("Nobody has judged this one yet, so guided mode cannot use it. It still presents fine.")).toBeTruthy();
    expect(screen.getByText("Nothing else in the catalogue resembles this one yet.")).toBeTruthy();
  });
});

describe("the preview dialog", () => {
  function showPreview(note?: { arc: "proof"; reason: string }) {
    const closed: string[] = [];
    const store = new TestStore(readyState({ manifest: manifest([FILM]) }));
    render(
      <WithContext state={store.getState()} store={store} mocks={contextMocks()}>
        <button type="button">behind</button>
        <PreviewDialog item={scored(FILM, { showWhen: "They ask for scale" })} note={note} onClose={() => closed.push("x")} />
      </WithContext>,
    );
    return closed;
  }

  it("shows a suggested slot's arc and reason, and closes on Escape and on the backdrop only", () => {
    const closed = showPreview({ arc: "proof", reason: "<b>Proves</b> the budget" });
    const panel = screen.getByRole("dialog", { name: "Harbour film" }).querySelector<HTMLElement>(".modal")!;
    expect(document.activeElement).toBe(panel);
    expect(panel.querySelector(".label")?.textContent).toBe("Slot proof");
    // The server's text is drawn as text.
    expect(screen.getByText("<b>Proves</b> the budget")).toBeTruthy();
    expect(panel.querySelector("b")).toBeNull();
    expect(screen.getByText("Show when: They ask for scale")).toBeTruthy();
    expect(panel.textContent).toContain("v3 · 1:00 · 2.0 KB");
    expect(panel.textContent).toContain("Still arriving on this laptop.");
    fireEvent.click(panel);
    expect(closed).toEqual([]);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    expect(closed).toEqual(["x", "x"]);
  });

  it("shows the kind for a row of the run of show", () => {
    showPreview();
    expect(screen.getByRole("dialog").querySelector(".label")?.textContent).toBe("Video");
  });
});
