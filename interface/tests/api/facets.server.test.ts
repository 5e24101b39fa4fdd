// @vitest-environment node
// The facet-value calls against the real catalogue server: what an
// administrator may change, and a rep's token refused whatever a screen shows.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiClient, ApiError, facetApi } from "../../src/api";
import { memoryTokens } from "./fakes";
import { startConsoleServer, type ConsoleServer } from "./consoleServer";

let server: ConsoleServer;

beforeAll(async () => {
  server = await startConsoleServer("ci");
}, 300_000);

afterAll(async () => {
  await server?.stop();
});

async function facetsAs(role: string) {
  const account = server.accounts.find((a) => a.role === role && a.active && !a.mustChangePassword);
  if (!account) throw new Error(`the seed has no active ${role} on a password of their own`);
  const api = new ApiClient(server.baseUrl, memoryTokens().store);
  await api.login({
    email: account.email,
    password: account.password,
    deviceName: "Linux desktop",
    platform: "linux",
    appVersion: "0.1.15",
  });
  return facetApi(api);
}

const refusal = (call: () => Promise<unknown>) => call().then(() => null, (e: unknown) => e);

describe("the workspace's facet values on the real catalogue server", () => {
  it("lets an administrator add and remove a value, and refuses a rep's token", async () => {
    const admin = await facetsAs("admin");
    const rep = await facetsAs("rep");

    expect(await admin.add("regions", "  Baltic States ")).toEqual({ facet: "regions", value: "baltic-states", added: true });
    expect(await admin.add("regions", "baltic states")).toEqual({ facet: "regions", value: "baltic-states", added: false });
    expect((await rep.list()).regions).toContain("baltic-states");

    for (const call of [() => rep.add("regions", "Nordics"), () => rep.remove("regions", "baltic-states")]) {
      const e = await refusal(call);
      expect(e).toBeInstanceOf(ApiError);
      expect((e as ApiError).status).toBe(403);
    }
    const after = (await admin.list()).regions;
    expect(after).toContain("baltic-states");
    expect(after).not.toContain("nordics");

    // A value items still carry stays, with the server's reason.
    const carried = await refusal(() => admin.remove("serviceLines", "ar-experiences"));
    expect((carried as ApiError).message).toBe("1 item still carries \u201cAR Experiences\u201d. Take it off that item first.");

    await admin.remove("regions", "baltic-states");
    expect((await rep.list()).regions).not.toContain("baltic-states");
  });
});
