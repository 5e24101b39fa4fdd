import { useState } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StagePlayer } from "../../../src/features/present/StagePlayer";
import { fullscreenRefusal, remoteFileRefusal } from "../../../src/features/present/media";

/** The document's full-screen facilities, as a test arranges them. */
const fs = {
  enabled: true,
  element: null as Element | null,
  request: vi.fn<(this: Element) => Promise<void>>(),
  exit: vi.fn(async () => {
    fs.element = null;
    document.dispatchEvent(new Event("fullscreenchange"));
  }),
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fs.enabled = true;
  fs.element = null;
  fs.request.mockReset();
  fs.exit.mockClear();
  Object.defineProperty(document, "fullscreenEnabled", { configurable: true, get: () => fs.enabled });
  Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => fs.element });
  Object.defineProperty(document, "exitFullscreen", { configurable: true, value: fs.exit });
  Object.defineProperty(HTMLElement.prototype, "requestFullscreen", {
    configurable: true,
    value(this: Element) {
      return fs.request.call(this);
    },
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (HTMLElement.prototype as unknown as Record<string, unknown>).requestFullscreen;
});

const escape = () => fireEvent.keyDown(window, { key: "Escape" });
const bar = () => screen.queryByRole("button", { name: "Back to deck" });

describe("the linked player", () => {
  it("falls back to filling the window when a full-screen request never settles; Escape then shows the bar, and closes on the second", async () => {
    fs.request.mockImplementation(() => new Promise(() => undefined));
    const onClose = vi.fn();
    render(<StagePlayer url="https://vimeo.com/76979871" onClose={onClose} />);

    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(699);
    });
    expect(screen.queryByText(fullscreenRefusal)).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByText(fullscreenRefusal)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Fill the window" }));
    expect(bar()).toBeNull();
    expect(screen.queryByText(fullscreenRefusal)).toBeNull();
    // A refused request is not asked again.
    expect(fs.request).toHaveBeenCalledTimes(1);

    escape();
    expect(bar()).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("counts a request still unanswered after the settling time as granted when the player is by then in full screen", async () => {
    fs.request.mockImplementation(function (this: Element) {
      fs.element = this;
      return new Promise(() => undefined);
    });
    render(<StagePlayer url="https://vimeo.com/76979871" onClose={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(700);
    });
    expect(screen.getByRole("button", { name: "Exit full screen" })).toBeTruthy();
    expect(screen.queryByText(fullscreenRefusal)).toBeNull();
  });

  it("leaves Escape to the web view in full screen and keeps the player open; leaving it goes by the button", async () => {
    fs.request.mockImplementation(async function (this: Element) {
      fs.element = this;
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    const onClose = vi.fn();
    const { unmount } = render(<StagePlayer url="https://vimeo.com/76979871" onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fs.element?.classList.contains("stage-player")).toBe(true);
    escape();
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Exit full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("button", { name: "Full screen" })).toBeTruthy();

    // Going away while the document is in full screen leaves it.
    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fs.exit.mockClear();
    unmount();
    expect(fs.exit).toHaveBeenCalledTimes(1);
  });

  it("turns a refused request into the fill fallback at once", async () => {
    fs.request.mockRejectedValue(new TypeError("not allowed"));
    render(<StagePlayer url="https://vimeo.com/76979871" onClose={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("button", { name: "Fill the window" })).toBeTruthy();
    expect(screen.getByText(fullscreenRefusal)).toBeTruthy();
  });

  it("offers no full-screen button where the web view has none", () => {
    fs.enabled = false;
    render(<StagePlayer url="https://vimeo.com/76979871" onClose={() => undefined} />);
    expect(screen.queryByRole("button", { name: /full screen|Fill the window/i })).toBeNull();
    expect(bar()).toBeTruthy();
  });

  it("frames a named service's player as it is, and any other page in a sandbox", () => {
    const { rerender } = render(
      <StagePlayer url="https://www.youtube.com/watch?v=aqz-KE-bpKQ&t=1m30s" onClose={() => undefined} />,
    );
    const player = screen.getByTitle("YouTube player") as HTMLIFrameElement;
    expect(player.getAttribute("src")).toBe(
      "https://www.youtube.com/embed/aqz-KE-bpKQ?autoplay=1&rel=0&modestbranding=1&start=90",
    );
    expect(player.getAttribute("allow")).toBe("autoplay; fullscreen; encrypted-media; picture-in-picture; clipboard-write");
    expect(player.hasAttribute("allowfullscreen")).toBe(true);
    expect(player.getAttribute("referrerpolicy")).toBe("strict-origin-when-cross-origin");
    expect(player.hasAttribute("sandbox")).toBe(false);
    expect((player.parentElement as HTMLElement).style.aspectRatio).toBe("16 / 9");

    rerender(<StagePlayer url="https://showcase.example.com/reel" onClose={() => undefined} />);
    const page = screen.getByTitle("showcase.example.com player");
    expect(page.getAttribute("sandbox")).toBe("allow-scripts allow-same-origin allow-presentation allow-popups");
    // No address is ever shown, only the host's label.
    expect(document.body.textContent).not.toContain("/reel");
  });

  it("plays a video file, and says so without an address when it will not play; a new address tries again", () => {
    const { rerender } = render(<StagePlayer url="https://media.example.com/films/a.MOV" onClose={() => undefined} />);
    const video = document.querySelector("video")!;
    expect(video.getAttribute("src")).toBe("https://media.example.com/films/a.MOV");
    expect(video.hasAttribute("controls")).toBe(true);
    fireEvent.error(video);
    expect(screen.getByText(remoteFileRefusal)).toBeTruthy();
    expect(document.querySelector("video")).toBeNull();
    expect(document.body.textContent).not.toContain("a.MOV");

    rerender(<StagePlayer url="https://media.example.com/films/b.mp4" onClose={() => undefined} />);
    expect(document.querySelector("video")?.getAttribute("src")).toBe("https://media.example.com/films/b.mp4");
  });

  it.each(["mailto:sales@example.com", "not an address"])("shows the external panel for %s", (url) => {
    render(<StagePlayer url={url} onClose={() => undefined} />);
    expect(screen.getByText("This link is not a web address, so there is nothing to show on the Stage.")).toBeTruthy();
    expect(screen.getAllByText("Link").length).toBeGreaterThan(0);
    expect(document.querySelector("iframe, video")).toBeNull();
  });

  it("closes on ✕ and on Back to deck", () => {
    const onClose = vi.fn();
    render(<StagePlayer url="https://vimeo.com/1" onClose={onClose} />);
    fireEvent.click(screen.getByRole("button", { name: "Back to the deck" }));
    fireEvent.click(screen.getByRole("button", { name: "Back to deck" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: "Back to the deck" }).textContent).toBe("✕");
  });

  it("gives the focus back to the link that opened it when Back to deck closes it", () => {
    function Deck() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            Open Vimeo link
          </button>
          {open ? <StagePlayer url="https://vimeo.com/1" onClose={() => setOpen(false)} /> : null}
        </>
      );
    }
    render(<Deck />);
    const link = screen.getByRole("button", { name: "Open Vimeo link" });
    link.focus();
    fireEvent.click(link);
    const back = screen.getByRole("button", { name: "Back to deck" });
    back.focus();
    fireEvent.click(back);
    expect(document.activeElement).toBe(link);
  });
});
