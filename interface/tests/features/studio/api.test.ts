import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiClient } from "../../../src/api";
import { studioApi } from "../../../src/features/studio/api";
import { BASE, fakeFetch, json, memoryTokens, text } from "../../api/fakes";

afterEach(() => vi.unstubAllGlobals());

const api = () => new ApiClient(BASE, memoryTokens({ accessToken: "a", refreshToken: "r" }).store);
const NONE = { durationMs: null, width: null, height: null, pageCount: null };

// call, how the screen calls it, the request it makes, the sentence when the server gives none.
const CALLS: [string, (c: ApiClient) => Promise<unknown>, string, string, unknown, string][] = [
  ["board", (c) => studioApi.board(c), "GET", "/api/publish-board", undefined, "Could not load the studio board"],
  ["items", (c) => studioApi.items(c), "GET", "/api/items?take=200", undefined, "Could not load the catalogue"],
  ["items (removed)", (c) => studioApi.items(c, { status: "archived" }), "GET", "/api/items?take=200&status=archived", undefined, "Could not load the catalogue"],
  ["items (a later page of a search)", (c) => studioApi.items(c, { take: 100, noFile: true, search: "a & b", after: "2025-01-01T00:00:00.000Z abc" }), "GET", "/api/items?take=100&noFile=true&q=a+%26+b&after=2025-01-01T00%3A00%3A00.000Z+abc", undefined, "Could not load the catalogue"],
  ["item", (c) => studioApi.item(c, "i1"), "GET", "/api/items/i1", undefined, "Could not load that item"],
  ["saveItem", (c) => studioApi.saveItem(c, "i1", { title: "T" }), "PATCH", "/api/items/i1", { title: "T" }, "Could not save"],
  ["archiveItem", (c) => studioApi.archiveItem(c, "i1"), "DELETE", "/api/items/i1", undefined, "Could not archive"],
  ["purgeItem", (c) => studioApi.purgeItem(c, "i1"), "DELETE", "/api/items/i1/purge", undefined, "Could not delete that item"],
  ["createVersion", (c) => studioApi.createVersion(c, "i1", { changelog: "Recut" }), "POST", "/api/items/i1/versions", { changelog: "Recut" }, "Could not create the version"],
  ["createItem", (c) => studioApi.createItem(c, { title: "T", kind: "video", summary: null, clientName: null }), "POST", "/api/items", { title: "T", kind: "video", summary: null, clientName: null }, "Could not create the item"],
  ["presignUpload", (c) => studioApi.presignUpload(c, { itemId: "i1", versionId: "v1", role: "source", filename: "a.mp4", mime: "video/mp4", sizeBytes: 1, checksumSha256: "0".repeat(64) }), "POST", "/api/artifacts/upload", { itemId: "i1", versionId: "v1", role: "source", filename: "a.mp4", mime: "video/mp4", sizeBytes: 1, checksumSha256: "0".repeat(64) }, "Could not start the upload"],
  ["commitArtifact", (c) => studioApi.commitArtifact(c, "a1", NONE), "POST", "/api/artifacts/a1/commit", NONE, "Could not confirm the upload"],
  ["users", (c) => studioApi.users(c), "GET", "/api/reps", undefined, "Could not load the team"],
  ["invite", (c) => studioApi.invite(c, { email: "e@x.test", name: "N", role: "rep", password: "p" }), "POST", "/api/reps", { email: "e@x.test", name: "N", role: "rep", password: "p" }, "Could not add that person"],
  ["setUserActive", (c) => studioApi.setUserActive(c, "u1", false), "PATCH", "/api/reps/u1", { active: false }, "Could not change access"],
  ["removeUser", (c) => studioApi.removeUser(c, "u1"), "DELETE", "/api/reps/u1", undefined, "Could not remove that account"],
  ["resetPassword", (c) => studioApi.resetPassword(c, "u1", "p"), "POST", "/api/reps/u1/password", { password: "p" }, "Could not reset that password"],
];

describe("studioApi", () => {
  it.each(CALLS)("%s: the request, and its own sentence when the server gives none", async (_n, run, method, path, body, fallback) => {
    const net = fakeFetch(() => text(500, ""));
    await expect(run(api())).rejects.toThrow(`${fallback} (500)`);
    const [req] = net.seen;
    expect(req.method).toBe(method);
    expect(req.url).toBe(BASE + path);
    expect(req.headers.authorization).toBe("Bearer a");
    expect(req.body === undefined ? undefined : JSON.parse(req.body)).toEqual(body);
    // A JSON type only where a body goes.
    expect(req.headers["content-type"]).toBe(body === undefined ? undefined : "application/json");
  });

  it("shows the server's own sentence over the fallback (a rep is refused)", async () => {
    fakeFetch(() => json(403, { error: "The studio is for administrators." }));
    await expect(studioApi.board(api())).rejects.toThrow("The studio is for administrators.");
  });

  it("keeps an id inside its own path segment", async () => {
    const net = fakeFetch(() => json(200, { id: "x" }));
    await studioApi.item(api(), "a/../../reps");
    expect(net.seen[0].url).toBe(`${BASE}/api/items/a%2F..%2F..%2Freps`);
  });
});
