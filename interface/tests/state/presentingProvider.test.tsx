// The controller as the provider wires it: shortcuts held for the provider's
// life, one Ctrl+B that reaches two key paths, and a page turn that leaves
// before the render it causes.
import { StrictMode, useEffect } from "react";
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createWebPlatform } from "../../src/platform";
import type { ShortcutAction, StageState } from "../../src/platform/types";
import { PresenterProvider, usePresenter, type PresenterContextValue } from "../../src/state/PresenterProvider";
import { fakePlatform } from "./fakePlatform";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

/** Hands the test the latest context and counts the renders that reached the screens. */
function Probe({ seen }: { seen: { value: PresenterContextValue | null; renders: number } }) {
  const value = usePresenter();
  seen.value = value;
  seen.renders += 1;
  return null;
}

/** The presenting screen's own Ctrl+B, as the cockpit handles it: from the state it last rendered. */
function PageKeys() {
  const { state, setBlank } = usePresenter();
  const blank = state.presenting.blank;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "b") void setBlank(!blank);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [blank, setBlank]);
  return null;
}

describe("presenting in the provider", () => {
  it("holds the shortcuts from mount to unmount, registered once", async () => {
    const registered: Array<(action: ShortcutAction) => void> = [];
    const unregister = vi.fn(async () => undefined);
    const fake = fakePlatform({
      overrides: {
        registerShortcuts: async (_bindings, handler) => {
          registered.push(handler);
        },
        unregisterShortcuts: unregister,
      },
    });
    const seen = { value: null as PresenterContextValue | null, renders: 0 };
    const view = render(
      <PresenterProvider platform={fake.platform}>
        <Probe seen={seen} />
      </PresenterProvider>,
    );
    await waitFor(() => expect(seen.value?.state.status).toBe("signed-out"));
    expect(registered).toHaveLength(1);
    registered[0]!("blankScreen");
    await waitFor(() => expect(seen.value?.state.presenting.blank).toBe(true));
    expect(unregister).not.toHaveBeenCalled();
    view.unmount();
    expect(unregister).toHaveBeenCalledTimes(1);
  });

  it("registers no shortcut and answers no request in the stage window", async () => {
    const register = vi.fn(async () => undefined);
    const onStageRequest = vi.fn(() => () => undefined);
    const fake = fakePlatform({ stage: true, overrides: { registerShortcuts: register, onStageRequest } });
    render(
      <StrictMode>
        <PresenterProvider platform={fake.platform}>
          <span />
        </PresenterProvider>
      </StrictMode>,
    );
    await waitFor(() => expect(fake.calls).toContain("init"));
    expect(register).not.toHaveBeenCalled();
    expect(onStageRequest).not.toHaveBeenCalled();
  });

  it("toggles blank once for one Ctrl+B that reaches both the shortcut and the page's own keys", async () => {
    const platform = createWebPlatform();
    const sent: StageState[] = [];
    platform.onStageState((state) => sent.push(state));
    const seen = { value: null as PresenterContextValue | null, renders: 0 };
    render(
      <PresenterProvider platform={platform}>
        <PageKeys />
        <Probe seen={seen} />
      </PresenterProvider>,
    );
    await waitFor(() => expect(seen.value?.state.status).toBe("signed-out"));
    const press = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "b", ctrlKey: true, cancelable: true }));

    press();
    await waitFor(() => expect(sent.length).toBeGreaterThanOrEqual(2));
    expect(seen.value?.state.presenting.blank).toBe(true);
    expect(sent.every((state) => state.blank)).toBe(true);

    press();
    await waitFor(() => expect(seen.value?.state.presenting.blank).toBe(false));
  });

  it("sends a page turn to the stage before the screens render it", async () => {
    const atBroadcast: Array<{ renders: number; page: number | undefined }> = [];
    const seen = { value: null as PresenterContextValue | null, renders: 0 };
    const fake = fakePlatform({
      overrides: {
        broadcastStage: async (state) => {
          atBroadcast.push({ renders: seen.renders, page: state.deckPage });
        },
      },
    });
    render(
      <PresenterProvider platform={fake.platform}>
        <Probe seen={seen} />
      </PresenterProvider>,
    );
    await waitFor(() => expect(seen.value?.state.status).toBe("signed-out"));
    const before = seen.renders;
    const turned = seen.value!.setDeckPage(4);
    await turned;
    expect(atBroadcast).toEqual([{ renders: before, page: 4 }]);
    await waitFor(() => expect(seen.value?.state.presenting.deckPage).toBe(4));
    expect(seen.renders).toBeGreaterThan(before);
  });
});
