// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PresentationEvent } from "@kelvor/shared";
import { ApiClient, ApiError, type LoginResult } from "../../src/api";
import { studioApi } from "../../src/features/studio/api";
import { uploadArtifact } from "../../src/features/studio/upload";
import { memoryTokens } from "./fakes";
import { startConsoleServer, type ConsoleServer } from "./consoleServer";

let server: ConsoleServer;

beforeAll(async () => {
  server = await startConsoleServer("ci");
}, 300_000);

afterAll(async () => {
  await server?.stop();
});

function login(api: ApiClient, email: string, password: string): Promise<LoginResult> {
  return api.login({ email, password, deviceName: "Linux desktop", platform: "linux", appVersion: "0.1.15" });
}

/** Signs in to a seeded account with the role that may read the catalogue: active, on a password of its own. */
async function signIn(role: string) {
  const account = server.accounts.find((a) => a.role === role && a.active && !a.mustChangePassword);
  if (!account) throw new Error(`the seed has no active ${role} on a password of their own`);
  const tokens = memoryTokens();
  const api = new ApiClient(server.baseUrl, tokens.store);
  await login(api, account.email, account.password);
  return { api, tokens, email: account.email, password: account.password };
}

describe("the client against the real catalogue server", () => {
  it("signs in, reads the catalogue, gets a grant, sends telemetry and changes the password", async () => {
    const { api, tokens, email, password } = await signIn("rep");
    expect(tokens.values.get("accessToken")).toBeTruthy();
    expect(tokens.values.get("refreshToken")).toBeTruthy();

    const manifest = await api.getManifest();
    expect(manifest.items.length).toBeGreaterThan(0);
    const item = manifest.items[0]!;

    const grant = await api.getDownloadGrant(item.presentationArtifactId);
    const artifact = item.artifacts.find((a) => a.id === item.presentationArtifactId)!;
    expect(grant.checksumSha256.toLowerCase()).toBe(artifact.checksumSha256.toLowerCase());
    const bytes = await fetch(grant.url);
    expect(bytes.status).toBe(200);
    expect((await bytes.arrayBuffer()).byteLength).toBe(artifact.sizeBytes);

    const missing = await api.getDownloadGrant("0000000000000000nope").catch((e: unknown) => e);
    expect(missing).toBeInstanceOf(ApiError);
    expect((missing as ApiError).status).toBe(404);

    const event: PresentationEvent = {
      deviceId: "",
      itemId: item.itemId,
      versionId: item.currentVersionId,
      runOfShowId: null,
      startedAt: "2025-05-01T09:30:00.000Z",
      endedAt: "2025-05-01T09:31:00.000Z",
      dwellMs: 60_000,
      repRating: 1,
    };
    expect(await api.recordEvents([event])).toBe(true);
    // A resend of the same showing is accepted as well.
    expect(await api.recordEvents([event])).toBe(true);

    // A stale cached access token is renewed behind the caller's back.
    tokens.values.set("accessToken", "not-a-token");
    const stale = new ApiClient(server.baseUrl, tokens.store);
    expect((await stale.getManifest()).contentHash).toBe(manifest.contentHash);
    expect(tokens.values.get("accessToken")).not.toBe("not-a-token");

    // A second device of the same account is signed out by the change.
    const other = new ApiClient(server.baseUrl, memoryTokens().store);
    await login(other, email, password);

    const wrong = await api.changePassword({ currentPassword: "not the password", newPassword: "Quiet harbour lantern 2025!" }).catch((e: unknown) => e);
    expect(wrong).toBeInstanceOf(ApiError);
    expect((wrong as ApiError).details.map((d) => d.path)).toContain("currentPassword");

    const newPassword = "Quiet harbour lantern 2025!";
    expect(await api.changePassword({ currentPassword: password, newPassword })).toEqual({ otherDevicesSignedOut: 1 });
    expect((await api.getManifest()).contentHash).toBe(manifest.contentHash);

    // The other device's refresh is refused; the client forgets its tokens.
    const refused = await other.getManifest().catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(ApiError);
    expect(await other.hasStoredRefreshToken()).toBe(false);

    const again = new ApiClient(server.baseUrl, memoryTokens().store);
    expect((await login(again, email, newPassword)).user.email).toBe(email);
  }, 60_000);

  it("a wrong password is refused with the server's sentence and stores nothing", async () => {
    const tokens = memoryTokens();
    const api = new ApiClient(server.baseUrl, tokens.store);
    const err = await login(api, "nobody@example.test", "wrong password").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(401);
    expect((err as ApiError).message).not.toMatch(/Sign-in failed/);
    expect(tokens.log).toEqual([]);
  });

  it("a path the server does not serve gives the bodyless-404 sentence", async () => {
    const { api } = await signIn("operator");
    const err = await api.getJson("/api/no-such-route", "Could not load that item").catch((e: unknown) => e);
    expect((err as ApiError).message).toBe(
      "Could not load that item: nothing is served at that address (404). The console may be older than this app.",
    );
  });

  it("refuses the studio's blank title, blank address and empty file with sentences fit for the screen", async () => {
    const { api } = await signIn("admin");
    const refusal = (p: Promise<unknown>) => p.then(() => "accepted", (e: unknown) => (e as ApiError).message);
    expect(await refusal(studioApi.createItem(api, { title: "   ", kind: "video", summary: null, clientName: null }))).toBe(
      "A title is required",
    );
    expect(
      await refusal(studioApi.invite(api, { email: "  ", name: "Ann Marsh", role: "rep", password: "Tall-Harbour-Lights-42" })),
    ).toBe("An email is required");
    const item = await studioApi.createItem(api, { title: "  Harbour walk  ", kind: "video", summary: null, clientName: null });
    expect(item.title).toBe("Harbour walk");
    const version = await studioApi.createVersion(api, item.id, { changelog: "First cut" });
    const empty = new File([], "notes.bin");
    expect(await refusal(uploadArtifact(api, { itemId: item.id, versionId: version.id, file: empty }))).toBe(
      "This file is empty.",
    );
  }, 60_000);
});
