// When the provider starts the PDF engine ahead of the first deck: in the
// stage window at once, in the main window once its catalogue holds a deck,
// and never in a main window whose catalogue holds none.
import { StrictMode } from "react";
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CatalogManifest } from "@kelvor/shared";
import { App } from "../../src/App";
import { PresenterProvider } from "../../src/state/PresenterProvider";
import { SECURE_KEYS } from "../../src/state/session";
import { DEVICE, USER, fakeFetch, json } from "../api/fakes";
import { item, manifest } from "../state/catalogueFixtures";
import { fakePlatform, type FakePlatformOptions } from "../state/fakePlatform";

const engine = vi.hoisted(() => ({ starts: 0 }));
vi.mock("../../src/lib/pdf", () => ({
  startPdfEngine: async () => {
    engine.starts += 1;
  },
  renderDeckCover: async () => "blob:cover",
}));

const SIGNED_IN = {
  [SECURE_KEYS.accessToken]: "a",
  [SECURE_KEYS.refreshToken]: "r",
  [SECURE_KEYS.user]: JSON.stringify(USER),
  [SECURE_KEYS.device]: JSON.stringify(DEVICE),
};

function mount(catalogue: CatalogManifest, options: FakePlatformOptions = {}) {
  engine.starts = 0;
  const fetch = fakeFetch((req) =>
    req.path === "/api/sync/manifest"
      ? json(200, catalogue)
      : req.path === "/api/auth/refresh"
        ? json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: USER })
        : json(200, {}),
  );
  const fake = fakePlatform({ secure: SIGNED_IN, ...options });
  render(
    <StrictMode>
      <PresenterProvider platform={fake.platform}>
        <App />
      </PresenterProvider>
    </StrictMode>,
  );
  return { fake, fetch };
}

/** Signed in, with the catalogue read: the library, or the wait for its first files. */
const opened = () => ["library", "gate"].includes(document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? "");

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("the PDF engine started ahead", () => {
  it("starts in the main window once the catalogue holds a deck, and not for one without", async () => {
    mount(manifest([item("v1"), item("d1", { kind: "deck" })]));
    await waitFor(() => expect(opened()).toBe(true));
    await waitFor(() => expect(engine.starts).toBeGreaterThan(0));
    cleanup();

    mount(manifest([item("v1"), item("i1", { kind: "image" })]));
    await waitFor(() => expect(opened()).toBe(true));
    expect(engine.starts).toBe(0);
  });

  it("starts in the stage window, which has no catalogue of its own", async () => {
    const { fake } = mount(manifest([]), { stage: true });
    await waitFor(() => expect(fake.calls).toContain("init"));
    await waitFor(() => expect(engine.starts).toBeGreaterThan(0));
  });
});
