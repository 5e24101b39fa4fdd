// The stage surface with a video element whose playback the test drives: the
// element is the one source of truth, so the controls must follow its events.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PICTURE_UNREADABLE, Stage, VIDEO_UNREADABLE } from "../../../src/features/present/Stage";
import { emptyStageState } from "../../../src/platform/stage-state";
import type { StageState } from "../../../src/platform/types";

vi.mock("../../../src/lib/pdf", () => ({ openDeck: () => ({ promise: new Promise(() => undefined) }) }));

/** The video element as the web view would run it; the test decides what play() answers. */
const media = {
  readyState: 0,
  duration: Number.NaN,
  currentTime: 0,
  paused: true,
  muted: false,
  volume: 1,
  play: vi.fn<() => Promise<void>>(),
};

function fire(video: HTMLVideoElement, type: string) {
  act(() => {
    video.dispatchEvent(new Event(type));
  });
}

const restore: Array<() => void> = [];
beforeEach(() => {
  Object.assign(media, { readyState: 0, duration: Number.NaN, currentTime: 0, paused: true, muted: false, volume: 1 });
  media.play.mockReset();
  const proto = HTMLMediaElement.prototype;
  const define = (name: string, descriptor: PropertyDescriptor) => {
    const previous = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, { configurable: true, ...descriptor });
    restore.push(() => (previous ? Object.defineProperty(proto, name, previous) : undefined));
  };
  for (const field of ["readyState", "duration", "paused"] as const) define(field, { get: () => media[field] });
  for (const field of ["currentTime", "muted", "volume"] as const) {
    define(field, {
      get: () => media[field],
      set(this: HTMLMediaElement, value: never) {
        (media as Record<string, unknown>)[field] = value;
        this.dispatchEvent(new Event(field === "currentTime" ? "seeked" : "volumechange"));
      },
    });
  }
  define("play", {
    value(this: HTMLMediaElement) {
      const answer = media.play();
      void answer.then(
        () => {
          media.paused = false;
          this.dispatchEvent(new Event("play"));
        },
        () => undefined,
      );
      return answer;
    },
  });
  define("pause", {
    value(this: HTMLMediaElement) {
      media.paused = true;
      this.dispatchEvent(new Event("pause"));
    },
  });
});

afterEach(() => {
  cleanup();
  restore.splice(0).reverse().forEach((undo) => undo());
});

function videoState(patch: Partial<StageState> = {}): StageState {
  return {
    ...emptyStageState(),
    blank: false,
    kind: "video",
    itemId: "v1",
    title: "Harbour crossing",
    url: "http://127.0.0.1:9/t/v1.mp4",
    mime: "video/mp4",
    ...patch,
  };
}

function show(state: StageState, extra: Partial<Parameters<typeof Stage>[0]> = {}) {
  return render(<Stage stageState={state} deckPage={1} zoomed={false} onToggleZoom={() => undefined} {...extra} />);
}

const settle = () => act(async () => undefined);

describe("a video on the stage", () => {
  it("waits for the metadata to start, and a refused start is explained until one click plays it", async () => {
    media.play.mockRejectedValueOnce(new DOMException("needs a gesture", "NotAllowedError"));
    const { container } = show(videoState());
    const video = container.querySelector("video")!;
    expect(media.play).not.toHaveBeenCalled();
    expect(video.hasAttribute("controls")).toBe(false);

    media.readyState = 1;
    fire(video, "loadedmetadata");
    await settle();
    expect(screen.getByRole("status").textContent).toBe(
      "The browser will not start a video with sound until this window is clicked. Click the screen to play it.",
    );
    expect(screen.getByRole("button", { name: "Play" }).textContent).toBe("▶ Play");

    media.play.mockResolvedValueOnce(undefined);
    fireEvent.click(container.querySelector(".stage")!);
    await settle();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "Pause" }).textContent).toBe("❙❙ Pause");

    // A second click pauses: the box toggles.
    fireEvent.click(container.querySelector(".stage")!);
    expect(media.paused).toBe(true);
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
  });

  it("shows the scrub bar only once the length is known, held to its end past the end", async () => {
    media.play.mockResolvedValue(undefined);
    const { container } = show(videoState());
    const video = container.querySelector("video")!;
    expect(screen.queryByLabelText("Seek through this video")).toBeNull();

    media.duration = 60;
    fire(video, "durationchange");
    media.currentTime = 61.7;
    fire(video, "timeupdate");
    const range = screen.getByLabelText("Seek through this video") as HTMLInputElement;
    expect(range.value).toBe("60");
    expect(range.max).toBe("60");
    expect(range.style.background).toContain("100%");
    expect(range.title).toBe("Scrub through this video — 1:01 of 1:00");
    expect(screen.getByText("1:01 / 1:00")).toBeTruthy();

    // Seeking sets the element's position and keeps playing; the controls' clicks are their own.
    fireEvent.change(range, { target: { value: "12" } });
    expect(media.currentTime).toBe(12);
    fireEvent.click(range);
    expect(media.play).not.toHaveBeenCalled();
  });

  it("flips the sound, and gives a video at volume 0 a volume when unmuted", () => {
    media.volume = 0;
    const { container } = show(videoState());
    const video = container.querySelector("video")!;
    fire(video, "volumechange");
    const unmute = screen.getByRole("button", { name: "Turn the sound on" });
    expect(unmute.textContent).toBe("Unmute");
    expect(unmute.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(unmute);
    expect(media).toMatchObject({ muted: false, volume: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Mute" }));
    expect(media.muted).toBe(true);
    expect(screen.getByRole("button", { name: "Turn the sound on" })).toBeTruthy();
  });

  it("reports a file it cannot read, and clears the report once data arrives", () => {
    const onAssetError = vi.fn();
    const { container } = show(videoState(), { onAssetError });
    const video = container.querySelector("video")!;
    fire(video, "error");
    fire(video, "loadeddata");
    expect(onAssetError.mock.calls).toEqual([[VIDEO_UNREADABLE], [null]]);
  });
});

describe("what else the stage draws", () => {
  it("draws a blank state as black alone, without chip or watermark", () => {
    const { container } = show(videoState({ blank: true, stale: true }));
    expect(container.querySelector(".stage")!.childElementCount).toBe(0);
    expect(container.textContent).toBe("");
  });

  it("marks outdated bytes and the brand, and nothing else in words", () => {
    const onToggleZoom = vi.fn();
    const onAssetError = vi.fn();
    const { container } = show(videoState({ kind: "image", url: "http://127.0.0.1:9/t/i.png", stale: true }), {
      onToggleZoom,
      onAssetError,
      zoomed: true,
    });
    expect(container.textContent).toBe("outdated version on this deviceKelvor");
    const picture = container.querySelector("img")!;
    expect(picture.getAttribute("alt")).toBe("");
    expect(picture.getAttribute("draggable")).toBe("false");
    expect(picture.classList.contains("zoomed")).toBe(true);
    fireEvent.click(picture);
    expect(onToggleZoom).toHaveBeenCalledTimes(1);
    fireEvent.error(picture);
    expect(onAssetError).toHaveBeenLastCalledWith(PICTURE_UNREADABLE);
  });
});
