import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { describe, expect } from "vitest";
import { API_ORIGIN, desktopTest } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";

/** A loopback origin the policy does not list, which would answer anyone. */
async function unlistedOrigin() {
  const requests: string[] = [];
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    requests.push(req.url ?? "");
    res.writeHead(200, { "access-control-allow-origin": "*", "content-type": "text/javascript" });
    res.end("window.__fromUnlisted = true;");
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const close = () => new Promise<void>((done) => server.close(() => done()));
  return { origin, requests, close };
}

describe("the main window's page policy", () => {
  desktopTest("runs the embedded interface and nothing injected or from elsewhere", async (d) => {
    await d.step("wait for the interface to render", () =>
      waitFor("the interface's first screen", () =>
        d.main.run(() => (document.getElementById("root")?.childElementCount ?? 0) > 0),
      ),
    );

    const inline = await d.step("inject an inline script and an inline style", () =>
      d.main.run(async () => {
        const violations: string[] = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
        );
        const script = document.createElement("script");
        script.textContent = "window.__injectedRan = true;";
        document.head.append(script);
        const styled = document.createElement("div");
        styled.setAttribute("style", "width: 37px; height: 5px");
        document.body.append(styled);
        await new Promise((done) => setTimeout(done, 200));
        return {
          ran: window.__injectedRan === true,
          violations,
          styledWidth: styled.getBoundingClientRect().width,
        };
      }),
    );
    expect(inline.ran).toBe(false);
    expect(inline.violations).toContain("script-src-elem inline");
    expect(inline.styledWidth).toBe(37);

    const elsewhere = await unlistedOrigin();
    try {
      const outcome = await d.step("reach the catalogue server and an unlisted origin", () =>
        d.main.run(
          async (catalogue: string, unlisted: string) => {
            const reach = (url: string) =>
              fetch(url).then(
                (r) => `answered ${r.status}`,
                (e) => `refused: ${String(e)}`,
              );
            const script = (src: string) =>
              new Promise<string>((done) => {
                const s = document.createElement("script");
                s.src = src;
                s.onload = () => done("loaded");
                s.onerror = () => done("refused");
                document.head.append(s);
              });
            return {
              catalogue: await reach(`${catalogue}/api/manifest`),
              unlistedFetch: await reach(`${unlisted}/data.json`),
              unlistedScript: await script(`${unlisted}/code.js`),
              ran: window.__fromUnlisted === true,
            };
          },
          API_ORIGIN,
          elsewhere.origin,
        ),
      );
      // Any answer of the catalogue server (here a refusal without a session)
      // shows that its origin is the one the build let through.
      expect(outcome.catalogue).toMatch(/^answered \d{3}$/);
      expect(outcome).toMatchObject({
        unlistedFetch: expect.stringMatching(/^refused/),
        unlistedScript: "refused",
        ran: false,
      });
      expect(elsewhere.requests).toEqual([]);
    } finally {
      await elsewhere.close();
    }
  });
});
