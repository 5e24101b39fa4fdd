// The desktop app against its catalogue server as it is deployed: the server
// on loopback behind nginx with the reference site (deploy/), TLS and HTTP/2,
// a certificate from an authority this test makes. The automation build's
// https shell takes the authority from KELVOR_TEST_CA_FILE (its HTTP client)
// and the certificate from the WebDriver session (its web view); a release
// build honours neither (shell/tests/test_authority_test.cpp). Signed in, the
// app mirrors and verifies a video, draws a deck's cover, presents the video
// on the stage window, reports the showing and uploads a master through the
// proxy. A certificate the app does not trust ends the sign-in with a
// sentence a rep can act on.
import { spawnSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { API_PORT, HTTPS_ORIGIN, HTTPS_PORT, PATHS, ROOT, desktopTest, type Desktop, type DesktopOptions } from "./harness/desktop.js";
import { clickText, submitForm } from "./harness/page.js";
import { numberedPdf } from "./harness/pdf.js";
import { pageState, presenting, type PageItem } from "./harness/presenting.js";
import { GiveUp, waitFor } from "./harness/processes.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the picture of the refusal under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

interface Authority {
  ca: string;
  cert: string;
  key: string;
}

const run = (program: string, args: string[]): string => {
  const done = spawnSync(program, args, { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`${program} ${args[0]} failed: ${done.stderr}`);
  return done.stdout;
};

/** A throw-away certificate authority and a certificate it signed for localhost. */
async function makeAuthority(dir: string, name: string): Promise<Authority> {
  await mkdir(dir, { recursive: true });
  const f = (n: string) => join(dir, n);
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj", `/CN=${name}`]);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", f("server.key"), "-out", f("server.csr"), "-subj", "/CN=localhost"]);
  await writeFile(f("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  run("openssl", [
    "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial",
    "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext"),
  ]);
  return { ca: f("ca.pem"), cert: f("server.pem"), key: f("server.key") };
}

const TLS_DIR = join(tmpdir(), `kelvor-https-e2e-${process.pid}`);
const TRUSTED: Authority = { ca: join(TLS_DIR, "trusted/ca.pem"), cert: join(TLS_DIR, "trusted/server.pem"), key: join(TLS_DIR, "trusted/server.key") };

beforeAll(async () => {
  await makeAuthority(join(TLS_DIR, "trusted"), "Kelvor test authority");
  await makeAuthority(join(TLS_DIR, "stranger"), "An authority nobody trusts");
}, 60_000);
afterAll(() => rm(TLS_DIR, { recursive: true, force: true }));

/** The https shell, told of the test authority the only ways an automation build listens to. */
const OPTIONS: DesktopOptions & { timeout?: number } = {
  shell: PATHS.automationHttpsShell,
  serverSettings: { PUBLIC_BASE_URL: HTTPS_ORIGIN },
  shellEnv: { KELVOR_TEST_CA_FILE: TRUSTED.ca },
  capabilities: { "webkitgtk:browserOptions": { certificates: [{ host: "localhost", certificateFile: TRUSTED.cert }] } },
};

const portAnswers = (port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

/**
 * nginx with the reference site, changed only where a test must: its ports,
 * its name and its certificate. Answers the folder of its logs.
 */
async function startProxy(d: Desktop, tls: Authority): Promise<string> {
  const dir = await mkdtemp(join(tmpdir(), "kelvor-nginx-"));
  let site = await readFile(join(ROOT, "deploy/nginx-catalogue.conf"), "utf8");
  const swap = (from: string | RegExp, to: string) => {
    const next = site.replace(from, to);
    if (next === site) throw new Error(`the reference site no longer holds ${String(from)}`);
    site = next;
  };
  swap("    listen 80 default_server;\n    listen [::]:80 default_server;\n", "");
  swap("server 127.0.0.1:3000;", `server 127.0.0.1:${API_PORT};`);
  swap(
    "    listen 443 ssl http2 default_server;\n    listen [::]:443 ssl http2 default_server;\n",
    `    listen 127.0.0.1:${HTTPS_PORT} ssl http2 default_server;\n`,
  );
  swap("server_name catalogue.example.com;", "server_name localhost;");
  swap(/ssl_certificate \S+;/, `ssl_certificate ${tls.cert};`);
  swap(/ssl_certificate_key \S+;/, `ssl_certificate_key ${tls.key};`);
  await writeFile(join(dir, "site.conf"), site);
  const temp = ["body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `  ${t === "body" ? "client_body" : t}_temp_path ${join(dir, t)};`);
  await writeFile(
    join(dir, "nginx.conf"),
    [
      // As root, nginx would hand its workers to a user that cannot reach this folder.
      process.getuid?.() === 0 ? "user root;" : "",
      "worker_processes 1;",
      "daemon off;",
      `pid ${join(dir, "nginx.pid")};`,
      `error_log ${join(dir, "error.log")} info;`,
      "events { worker_connections 256; }",
      "http {",
      `  access_log ${join(dir, "access.log")};`,
      ...temp,
      `  include ${join(dir, "site.conf")};`,
      "}",
      "",
    ].join("\n"),
  );
  if (await portAnswers(HTTPS_PORT)) throw new Error(`port ${HTTPS_PORT} is taken: another https test run is using it`);
  const nginx = d.startHelper("nginx", "nginx", ["-p", dir, "-c", join(dir, "nginx.conf"), "-e", join(dir, "error.log")]);
  await waitFor(
    "nginx to listen",
    async () => {
      if (nginx.child.exitCode !== null) throw new GiveUp(`nginx ended: ${await readFile(join(dir, "error.log"), "utf8").catch(() => "")}`);
      return portAnswers(HTTPS_PORT);
    },
    15_000,
  );
  return dir;
}

async function account(d: Desktop, role: string): Promise<SeededAccount> {
  const { accounts } = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as { accounts: SeededAccount[] };
  return accounts.find((a) => a.role === role && a.active && !a.mustChangePassword)!;
}

/** The rows the server's database holds for showings of an item. */
function viewings(d: Desktop, itemId: string): number {
  if (!/^[0-9a-z]+$/.test(itemId)) throw new Error(`unexpected item id ${itemId}`);
  const out = run("sqlite3", [join(d.server!.dataDir, "catalogue.db"), `SELECT COUNT(*) FROM viewings WHERE item_id = '${itemId}'`]);
  return Number(out.trim());
}

const signInForm = (d: Desktop) =>
  d.step("wait for the sign-in form", () =>
    waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null || null), 20_000),
  );

describe("the desktop app behind a TLS proxy", () => {
  desktopTest(
    "signs in, mirrors and presents a video, reports the showing and uploads a master over https",
    async (d) => {
      const logs = await d.step("start nginx with the reference site and the test authority's certificate", () => startProxy(d, TRUSTED));
      await d.step("see HTTP/2 over TLS from outside", () => {
        const version = run("curl", ["--silent", "--show-error", "--http2", "--cacert", TRUSTED.ca, "--output", "/dev/null", "--write-out", "%{http_version}", `${HTTPS_ORIGIN}/downloads/latest-linux.json`]);
        expect(version).toBe("2");
      });

      const admin = await account(d, "admin");
      await signInForm(d);
      await d.step("sign in as an administrator", () => submitForm(d.main, { "login-email": admin.email, "login-password": admin.password }));
      const { video, deck } = await d.step("wait for a video and a deck mirrored and verified", () =>
        waitFor(
          "the mirror pass",
          async () => {
            const s = await pageState(d.main);
            if (s.error) throw new GiveUp(`the app reports: ${s.error}`);
            if (s.status !== "ready" || !s.manifest || s.sync.running) return null;
            const pick = (kind: PageItem["kind"]) => s.manifest!.items.find((i) => i.kind === kind && s.blobs[i.itemId]);
            const [video, deck] = [pick("video"), pick("deck")];
            return video && deck ? { video, deck } : null;
          },
          120_000,
          250,
        ),
      );
      // The app's own calls went through the proxy, over HTTP/2.
      const access = await readFile(join(logs, "access.log"), "utf8");
      expect(access).toMatch(/"POST \/api\/auth\/login HTTP\/2\.0" 200/);
      expect(access).toMatch(/"GET \/api\/sync\/manifest[^"]* HTTP\/2\.0" 200/);

      await d.step("see the deck's cover drawn in the library", () =>
        waitFor(
          "the deck's cover",
          () =>
            d.main.run(async (title: string) => {
              const card = [...document.querySelectorAll<HTMLElement>(".mcard")].find((c) => c.getAttribute("aria-label") === title);
              const img = card?.querySelector("img");
              if (!img) return null;
              await img.decode();
              return img.naturalWidth > 0 || null;
            }, deck.title),
          60_000,
          250,
        ),
      );

      const presentedAt = Date.now();
      await d.step("present the video", () => presenting(d.main, "present", [video.itemId], 0));
      const stage = await d.step("find the stage window's page", () => d.stage());
      await d.step("see the video play on the stage", () =>
        waitFor(
          "the stage's video playing",
          () =>
            stage.run(() => {
              const v = document.querySelector("video");
              return v && !v.paused && v.currentTime > 0.2 ? true : null;
            }),
          30_000,
          200,
        ),
      );
      // Longer than the shortest showing that telemetry keeps.
      await d.step("let the showing run", () => new Promise((done) => setTimeout(done, Math.max(0, presentedAt + 5500 - Date.now()))));
      await d.step("press Stop in the cockpit", async () => {
        expect(await clickText(d.main, ".cockpit__foot button", "Stop")).toBe(true);
        await waitFor("the presentation to end", async () => ((await pageState(d.main)).presenting.active ? null : true));
      });
      await d.step("read the showing back from the server's database", () =>
        waitFor("the showing at the server", async () => (viewings(d, video.itemId) > 0 ? true : null), 60_000, 500),
      );

      const pdf = join(d.tmp, "Harbour pitch.pdf");
      await writeFile(pdf, numberedPdf(2));
      await d.step("open an item that has nothing to play in the studio", async () => {
        await waitFor("the library", () => d.main.run(() => document.querySelector('[data-screen="library"]') !== null || null));
        await clickText(d.main, ".rail__item", "Needs attention");
        await waitFor("the board's unplayable item", () =>
          d.main.run(() => {
            const card = document.querySelector('section[aria-label="Live but unplayable"]');
            const label = card?.querySelector<HTMLElement>(".listrow__label");
            label?.click();
            return label ? true : null;
          }),
        );
        await waitFor("the item's page", () => d.main.run(() => document.querySelector(".itemeditor input[type=file]") !== null || null));
      });
      await d.step("upload a PDF master through the proxy", async () => {
        await d.main.sendKeys(".itemeditor input[type=file]", pdf);
        const notice = await waitFor(
          "the upload's notice",
          () => d.main.run(() => document.querySelector(".itemeditor__notice")?.textContent ?? null),
          60_000,
          250,
        );
        expect(notice).toMatch(/^Uploaded as a deck \(2 pages\)\./);
      });
      // The bytes went to the https upload address the server handed out, streamed by the proxy.
      expect(await readFile(join(logs, "access.log"), "utf8")).toMatch(/"PUT \/media\/[^"]* HTTP\/2\.0" 20[01]/);
    },
    { ...OPTIONS, timeout: 300_000 },
  );

  desktopTest(
    "a certificate the app does not trust ends the sign-in with a sentence a rep can act on",
    async (d) => {
      const logs = await d.step("start nginx with a certificate from an unknown authority", () =>
        startProxy(d, { ca: join(TLS_DIR, "stranger/ca.pem"), cert: join(TLS_DIR, "stranger/server.pem"), key: join(TLS_DIR, "stranger/server.key") }),
      );
      const rep = await account(d, "rep");
      await signInForm(d);
      await d.step("sign in as a rep", () => submitForm(d.main, { "login-email": rep.email, "login-password": rep.password }));
      const said = await d.step("see the sentence", () =>
        waitFor(
          "the refusal",
          () => d.main.run(() => [...document.querySelectorAll<HTMLElement>("[role=alert], .error-banner, .banner")].map((e) => e.textContent ?? "").find((t) => t.includes("certificate")) ?? null),
          30_000,
          250,
        ),
      );
      expect(said).toContain(
        "This computer does not trust the security certificate of the catalogue server at localhost:" + HTTPS_PORT + ", so the app sent nothing to it.",
      );
      expect(said).toContain("Check that this computer's date and time are right");
      // Nothing was sent: the proxy logged no request.
      expect(await readFile(join(logs, "access.log"), "utf8")).toBe("");
      if (SCREENSHOTS) {
        await d.main.run(async () => {
          await document.fonts.ready;
          for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
        });
        await writeFile(join(SCREENSHOTS, "desktop-https-untrusted.png"), await d.main.screenshot());
      }
    },
    { ...OPTIONS, timeout: 120_000 },
  );
});
