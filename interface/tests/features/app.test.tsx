import { StrictMode } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { APP_VERSION, type CatalogManifest } from "@kelvor/shared";
import { App } from "../../src/App";
import { PresenterProvider, usePresenter } from "../../src/state/PresenterProvider";
import { SECURE_KEYS } from "../../src/state/session";
import { DEVICE, USER, deferred, fakeFetch, json, type Handler } from "../api/fakes";
import { item, manifest as catalogue, manualDownloads } from "../state/catalogueFixtures";
import { fakePlatform, type FakePlatformOptions } from "../state/fakePlatform";

const MANIFEST = { revision: 1, generatedAt: "", workspaceId: "w", contentHash: "h", items: [], removed: [] };
const SIGNED_IN = {
  [SECURE_KEYS.accessToken]: "a",
  [SECURE_KEYS.refreshToken]: "r",
  [SECURE_KEYS.user]: JSON.stringify(USER),
  [SECURE_KEYS.device]: JSON.stringify(DEVICE),
};
const GOOD = "Quiet harbour lantern 2025!";

function server(overrides: Record<string, Handler> = {}) {
  const routes: Record<string, Handler> = {
    "/api/auth/refresh": () => json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: USER }),
    "/api/auth/login": () =>
      json(200, { accessToken: "a3", accessTokenExpiresIn: 900, refreshToken: "r3", user: USER, device: DEVICE }),
    "/api/sync/manifest": () => json(200, MANIFEST),
    "/api/auth/password": () => json(200, { otherDevicesSignedOut: 0 }),
    "/api/events": () => json(200, {}),
    ...overrides,
  };
  return fakeFetch((req) => routes[req.path]?.(req) ?? json(404, { error: "no route" }));
}

function mount(options: FakePlatformOptions = {}) {
  const fake = fakePlatform(options);
  render(
    <StrictMode>
      <PresenterProvider platform={fake.platform}>
        <App />
      </PresenterProvider>
    </StrictMode>,
  );
  return fake;
}

function fill(id: string, value: string) {
  fireEvent.change(document.getElementById(id)!, { target: { value } });
}

const shown = () => document.querySelector("[data-screen]")?.getAttribute("data-screen");

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("the entry point", () => {
  it("fails at start without the root element", async () => {
    vi.resetModules();
    await expect(import("../../src/main")).rejects.toThrow("Missing #root element");
  });

  it("mounts the provider and the app into the root element", async () => {
    server();
    vi.resetModules();
    document.body.innerHTML = '<div id="root"></div>';
    await import("../../src/main");
    // Nothing is stored in this fresh page, so the sign-in form comes up.
    await waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
  });
});

describe("usePresenter", () => {
  it("refuses to be used outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Orphan() {
      usePresenter();
      return null;
    }
    expect(() => render(<Orphan />)).toThrow("usePresenter must be used inside PresenterProvider");
  });
});

describe("the app root", () => {
  it("boots once under strict mode, showing the loading line until the library opens", async () => {
    const refresh = deferred<Response>();
    const fetch = server({ "/api/auth/refresh": () => refresh.promise });
    const fake = mount({ secure: SIGNED_IN });

    await waitFor(() => expect(screen.getByText("Loading the portfolio…").className).toBe("center blank-hint"));
    await act(async () => refresh.resolve(json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: USER })));
    await waitFor(() => expect(shown()).toBe("library"));
    expect(fake.calls.filter((c) => c === "init")).toHaveLength(1);
    expect(fetch.to("/api/auth/refresh")).toHaveLength(1);
    // Boot's read, then the first mirror pass's.
    await waitFor(() => expect(fetch.to("/api/sync/manifest")).toHaveLength(2));
  });

  it("keeps the library once it has opened, while a catalogue that grew is fetched behind it", async () => {
    let current: CatalogManifest = MANIFEST;
    const fetch = server({
      "/api/sync/manifest": () => json(200, current),
      "/api/artifacts/n1-p/download": () => json(200, { url: "http://media.test/n1-p" }),
    });
    const downloads = manualDownloads();
    mount({ secure: SIGNED_IN, overrides: { downloadAndStore: downloads.downloadAndStore } });
    await waitFor(() => expect(shown()).toBe("library"));
    const reads = fetch.to("/api/sync/manifest").length;

    // The studio publishes something new; the next re-read finds it missing on this laptop.
    current = catalogue([item("n1")], { revision: 2 });
    await act(async () => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(fetch.to("/api/sync/manifest").length).toBeGreaterThan(reads));
    await waitFor(() => expect(downloads.started).toHaveLength(1));
    expect(shown()).toBe("library");
  });

  it("reads the workspace's facet values once the library opens, and stores a queued item", async () => {
    const added = { sectors: ["hospitality-tech"], serviceLines: [], regions: [] };
    const fetch = server({
      "/api/sync/manifest": () => json(200, { ...MANIFEST, items: [item("d1", { status: "draft", title: "Draft reel" })] }),
      "/api/facets": () => json(200, { added }),
    });
    const fake = mount({ secure: SIGNED_IN });
    await waitFor(() => expect(shown()).toBe("library"));
    await waitFor(() => expect(fetch.to("/api/facets")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /^Hospitality Tech/ })).toBeTruthy());

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add Draft reel to your run of show" })));
    await waitFor(() => expect(JSON.parse(fake.writes.at(-1)!).planned).toEqual(["d1"]));
    expect(screen.getByRole("button", { name: "Remove Draft reel from your run of show" })).toBeTruthy();
    expect(fetch.to("/api/facets")).toHaveLength(1);
  });

  it("shows only the stage page in the stage window, whatever is stored", async () => {
    const fetch = server();
    const fake = mount({ stage: true, secure: SIGNED_IN });
    await waitFor(() => expect(fake.calls).toEqual(["init"]));
    expect(shown()).toBe("stage");
    // Nothing stored reaches the shared window: only the stage's own words before anything arrives.
    expect(document.body.textContent).toBe(
      "Nothing on the Stage yet.Press Present in the main window. This is the window to share.",
    );
    // Its heading, for a screen reader, holds no text.
    expect(screen.getByRole("heading", { level: 1, name: "Stage" }).textContent).toBe("");
    expect(fetch.seen).toEqual([]);
  });

  it("brings back an empty sign-in form with the failure in a banner that a click dismisses", async () => {
    server({ "/api/auth/login": () => json(401, { error: "Wrong email or password" }) });
    mount();
    await waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
    expect(document.activeElement?.id).toBe("login-email");

    fill("login-email", USER.email);
    fill("login-password", "not it");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));

    const banner = await screen.findByRole("button", { name: "Wrong email or password" });
    expect(banner.className).toBe("banner error");
    expect((document.getElementById("login-email") as HTMLInputElement).value).toBe("");
    expect((document.getElementById("login-password") as HTMLInputElement).value).toBe("");
    fireEvent.click(banner);
    expect(screen.queryByText("Wrong email or password")).toBeNull();
  });

  it("gives the focus to the loading line while it signs in, and to the library's heading once it opens", async () => {
    const login = deferred<Response>();
    server({ "/api/auth/login": () => login.promise });
    mount();
    await waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
    fill("login-email", USER.email);
    fill("login-password", "harbour lantern");
    const password = document.getElementById("login-password")!;
    password.focus();
    fireEvent.submit(password.closest("form")!);
    await act(async () => undefined);
    expect(document.activeElement).toBe(screen.getByText("Loading the portfolio…"));

    login.resolve(json(200, { accessToken: "a3", accessTokenExpiresIn: 900, refreshToken: "r3", user: USER, device: DEVICE }));
    await waitFor(() => expect(shown()).toBe("library"));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "All work" })));
  });

  it("shows a notice and an error together, the error first", async () => {
    // A catalogue refused at start ends in a notice; the keyring failing to
    // forget the tokens then adds an error.
    server({ "/api/sync/manifest": () => json(403, { error: "not for you" }) });
    const fake = mount({ secure: SIGNED_IN });
    fake.failures.secureDelete.set(SECURE_KEYS.refreshToken, "could not delete the secret: locked");
    await waitFor(() => expect(document.querySelectorAll(".banner")).toHaveLength(2));
    expect([...document.querySelectorAll(".banner")].map((b) => [b.className, b.textContent])).toEqual([
      ["banner error", expect.stringContaining("could not delete the secret: locked")],
      ["banner info", "Could not fetch the portfolio catalog"],
    ]);
  });

  it("holds an account on an administrator-set password at the first-password screen until it chooses one", async () => {
    const flagged = { ...USER, mustChangePassword: true };
    const fetch = server({
      "/api/auth/login": () =>
        json(200, { accessToken: "a3", accessTokenExpiresIn: 900, refreshToken: "r3", user: flagged, device: DEVICE }),
    });
    const fake = mount();
    await waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
    fill("login-email", USER.email);
    fill("login-password", "set by an admin");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));

    await waitFor(() => expect(document.getElementById("first-password-current")).not.toBeNull());
    expect(JSON.parse(fetch.to("/api/auth/login")[0]!.body!)).toMatchObject({
      deviceName: "Linux desktop",
      platform: "linux",
      appVersion: APP_VERSION,
    });
    expect(fetch.to("/api/sync/manifest")).toEqual([]);

    fill("first-password-current", "set by an admin");
    fill("first-password-new", GOOD);
    fill("first-password-again", GOOD);
    fireEvent.click(screen.getByRole("button", { name: "Save and continue" }));

    await waitFor(() => expect(shown()).toBe("library"));
    expect(screen.getByText("Password changed. This device stays signed in.")).not.toBeNull();
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.user)!).mustChangePassword).toBe(false);
    // The re-read after the change brings the catalogue, and the mirror pass follows it.
    await waitFor(() => expect(fetch.to("/api/sync/manifest")).toHaveLength(2));
  });

  it("after the first password, waits for the catalogue with a way to try again instead of an empty library", async () => {
    let reads = 0;
    const fetch = server({
      "/api/auth/refresh": () =>
        json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: { ...USER, mustChangePassword: true } }),
      "/api/sync/manifest": () => (++reads === 1 ? json(503, { error: "The catalogue is busy" }) : json(200, MANIFEST)),
    });
    mount({ secure: SIGNED_IN });
    await waitFor(() => expect(document.getElementById("first-password-current")).not.toBeNull());
    fill("first-password-current", "set by an admin");
    fill("first-password-new", GOOD);
    fill("first-password-again", GOOD);
    fireEvent.click(screen.getByRole("button", { name: "Save and continue" }));

    // The re-read after the change fails: no library without a catalogue.
    await waitFor(() => expect(screen.getByText(/could not be re-read/)).not.toBeNull());
    expect(shown()).toBe("gate");
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(shown()).toBe("library"));
    expect(fetch.to("/api/sync/manifest").length).toBeGreaterThanOrEqual(2);
  });

  it("delivers no telemetry for an account that must choose its password first", async () => {
    const event = {
      deviceId: "",
      itemId: "i1",
      versionId: "v1",
      runOfShowId: null,
      startedAt: "2025-05-01T09:30:00.000Z",
      endedAt: "2025-05-01T09:31:00.000Z",
      dwellMs: 60_000,
      repRating: null,
    };
    const fetch = server({
      "/api/auth/refresh": () =>
        json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: { ...USER, mustChangePassword: true } }),
    });
    mount({
      secure: SIGNED_IN,
      document: JSON.stringify({ version: 1, telemetry: { pending: [event], droppedCount: 0 } }),
    });
    await waitFor(() => expect(document.getElementById("first-password-current")).not.toBeNull());
    act(() => void window.dispatchEvent(new Event("online")));
    await new Promise((r) => setTimeout(r, 30));
    expect(fetch.to("/api/events")).toEqual([]);
    expect(fetch.to("/api/sync/manifest")).toEqual([]);
  });

  it("lets the first-password screen sign out, back to an empty sign-in form", async () => {
    server({
      "/api/auth/refresh": () =>
        json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: { ...USER, mustChangePassword: true } }),
    });
    const fake = mount({ secure: SIGNED_IN });
    await waitFor(() => expect(document.getElementById("first-password-current")).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Sign in as somebody else" }));
    await waitFor(() => expect(document.getElementById("login-email")).not.toBeNull());
    expect(fake.secure.size).toBe(0);
  });
});
