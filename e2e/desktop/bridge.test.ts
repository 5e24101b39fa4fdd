import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";
import { PageRejection } from "./harness/webdriver.js";

const REFUSAL = "the shell refused the call: it did not come from the application's own page";

describe("the command bridge", () => {
  desktopTest("answers the page's commands from the data folder and the keyring", async (d) => {
    const document = JSON.stringify({ plan: ["a", "b"], note: "é — ✓" });
    const read = await d.step("write and read the state document", () =>
      d.main.run(async (json: string) => {
        const bridge = window.__SHELL_BRIDGE__;
        const before = await bridge.invoke("state_read");
        await bridge.invoke("state_write", { json });
        return { before, after: await bridge.invoke("state_read") };
      }, document),
    );
    expect(read).toEqual({ before: null, after: document });
    // The shell's database lives in this test's own data folder.
    expect(existsSync(join(d.dataDir, "presenter.db"))).toBe(true);

    const secret = await d.step("keep a credential in the keyring", () =>
      d.main.run(async () => {
        const bridge = window.__SHELL_BRIDGE__;
        await bridge.invoke("secret_set", { key: "session", value: "token-1" });
        const stored = await bridge.invoke("secret_get", { key: "session" });
        await bridge.invoke("secret_delete", { key: "session" });
        return { stored, afterDelete: await bridge.invoke("secret_get", { key: "session" }) };
      }),
    );
    expect(secret).toEqual({ stored: "token-1", afterDelete: null });

    const unknown = d.step("send a name that is not a command", () =>
      d.main.run(() => window.__SHELL_BRIDGE__.invoke("State_read")),
    );
    await expect(unknown).rejects.toBeInstanceOf(PageRejection);
  });

  desktopTest("refuses a call from a cross-origin frame", async (d) => {
    await d.step("frame a page of another origin", () =>
      d.main.run(
        () =>
          new Promise<void>((loaded) => {
            const frame = document.createElement("iframe");
            frame.id = "outside";
            // Sandboxed without same-origin: an origin of its own, like an outside player.
            frame.setAttribute("sandbox", "allow-scripts");
            frame.srcdoc = "<!doctype html><p>an outside page</p>";
            frame.onload = () => loaded();
            document.body.append(frame);
          }),
      ),
    );

    const tried = await d.step("try every way to a command from inside the frame", () =>
      d.main.inFrame("#outside", async (refusal: string) => {
        const out: Record<string, unknown> = {
          origin: window.origin,
          hasBridge: "__SHELL_BRIDGE__" in window,
        };
        try {
          out.parentBridge = typeof (parent as unknown as Window).__SHELL_BRIDGE__;
        } catch {
          out.parentBridge = "blocked";
        }
        const handlers = (window as unknown as { webkit?: { messageHandlers?: Record<string, { postMessage(m: string): Promise<unknown> }> } })
          .webkit?.messageHandlers;
        const channel = handlers?.kelvorBridge;
        out.hasChannel = !!channel;
        if (channel) {
          const attempt = (message: Record<string, unknown>) =>
            channel.postMessage(JSON.stringify(message)).then(
              (reply) => {
                const r = reply as { ok?: boolean; error?: string };
                return r && r.ok === false && r.error === refusal ? "refused" : JSON.stringify(reply);
              },
              (e) => `rejected: ${String(e)}`,
            );
          const write = { kind: "command", name: "state_write", args: { json: "from the frame" } };
          out.noSecret = await attempt(write);
          out.guessedSecret = await attempt({ ...write, secret: "0".repeat(64) });
          out.builtin = await attempt({
            kind: "builtin",
            group: "event",
            name: "emit",
            args: { event: "ping", payload: "from the frame" },
          });
        }
        return out;
      }, REFUSAL),
    );
    expect(tried).toEqual({
      origin: "null",
      hasBridge: false,
      parentBridge: "blocked",
      hasChannel: true,
      noSecret: "refused",
      guessedSecret: "refused",
      builtin: "refused",
    });

    const stored = await d.step("read the state document from the page", () =>
      d.main.run(() => window.__SHELL_BRIDGE__.invoke("state_read")),
    );
    expect(stored).toBeNull();
  });
});
