// One desktop for one test: a virtual display with a window manager, a
// private session bus with an unlocked keyring, a fresh data folder, the real
// catalogue server on the seeded catalogue, and the shell driven through
// WebKitWebDriver. Everything is stopped by process id when the test ends;
// when it fails, a screenshot, the shell's standard error and every log are
// kept under build/e2e-artifacts/.
import { existsSync } from "node:fs";
import { chmod, cp, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { inject, test } from "vitest";
import { GiveUp, Processes, sleep, stopPid, waitFor, type Started } from "./processes.js";
import { BrowsingContext, Session, WebDriverService } from "./webdriver.js";
import { X, type XWindow } from "./x11.js";
import { focusFaultsMessage, installFocusWatch, takeFocusFaults, type FocusFault } from "../../focusWatch.js";

const HERE = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(HERE, "../../..");

/**
 * The catalogue server's port. The automation shell is built with
 * API_BASE_URL=http://127.0.0.1:3917 (Makefile, AUTOMATION_API_BASE_URL): the
 * address is fixed at build time, so the tests run one at a time on it. A
 * shell built for another port (a second run on the same machine) is tested
 * with KELVOR_E2E_API_PORT set to it.
 */
export const API_PORT = Number(process.env.KELVOR_E2E_API_PORT ?? 3917);
export const API_ORIGIN = `http://127.0.0.1:${API_PORT}`;

/**
 * Where the https scenario's TLS proxy listens: the automation build's
 * second shell is built for https://localhost:3943 (Makefile,
 * AUTOMATION_HTTPS_API_BASE_URL); KELVOR_E2E_HTTPS_PORT for a shell built
 * for another port.
 */
export const HTTPS_PORT = Number(process.env.KELVOR_E2E_HTTPS_PORT ?? 3943);
export const HTTPS_ORIGIN = `https://localhost:${HTTPS_PORT}`;

export const PATHS = {
  automationShell:
    process.env.KELVOR_AUTOMATION_SHELL ?? join(ROOT, "build/automation/shell/kelvor-presenter"),
  /** The automation shell built for the https origin of HTTPS_PORT (Makefile, AUTOMATION_HTTPS_API_BASE_URL). */
  automationHttpsShell:
    process.env.KELVOR_AUTOMATION_HTTPS_SHELL ?? join(ROOT, "build/automation/shell/kelvor-presenter-https"),
  releaseShell: process.env.KELVOR_RELEASE_SHELL ?? join(ROOT, "build/shell/kelvor-presenter"),
  server: process.env.KELVOR_CATALOGUE_SERVER ?? join(ROOT, "build/server/catalogue-server"),
  artifacts: process.env.KELVOR_E2E_ARTIFACTS ?? join(ROOT, "build/e2e-artifacts"),
  runShell: join(HERE, "../run-shell"),
  openboxConfig: join(HERE, "../openbox-rc.xml"),
  driver: process.env.KELVOR_WEBDRIVER ?? "/usr/bin/WebKitWebDriver",
};

/** The application's data folder name below XDG_DATA_HOME. */
export const APP_IDENTIFIER = "vov.evadovozureve.dovoderad";

const KEYRING_PASSWORD = "kelvor-test-keyring";

declare module "vitest" {
  export interface ProvidedContext {
    /** A catalogue folder made once per run by `catalogue-server seed --profile ci`. */
    kelvorDesktopSeed: string;
  }
}

export interface DesktopOptions {
  /** Which shell binary: the automation build (default), the release build, or a path. */
  shell?: "automation" | "release" | string;
  /** Open a WebDriver session on the shell at start (default true). */
  session?: boolean;
  /** Start the catalogue server on a copy of the seeded catalogue (default true). */
  server?: boolean;
  /** Where failure artifacts go (default build/e2e-artifacts). */
  artifacts?: string;
  /** Further WebDriver capabilities for the session (acceptInsecureCerts for a loopback https page). */
  capabilities?: Record<string, unknown>;
  /** Settings in the catalogue server's environment from its first start (PUBLIC_BASE_URL, say). */
  serverSettings?: NodeJS.ProcessEnv;
  /** More environment for the shell (and WebKitWebDriver, which starts it). */
  shellEnv?: NodeJS.ProcessEnv;
}

export interface CatalogueServer {
  origin: string;
  /** The server's own data folder (a copy of the seed). */
  dataDir: string;
  /** The seeded accounts: e-mail address to password. */
  accounts(): Promise<Record<string, string>>;
}

/** The shell process, seen through run-shell. */
export interface ShellProcess {
  binary: string;
  /** Its process id, once run-shell has reported it. */
  pid(): Promise<number>;
  /** Its exit status once it has ended; null while it runs. */
  exitStatus(): Promise<number | null>;
  /** Waits for it to end; answers its exit status. */
  waitForExit(timeoutMs?: number): Promise<number>;
  stderr(): Promise<string>;
}

export class Desktop {
  /** ":N", the virtual display. */
  display = "";
  /** The environment every program of this desktop runs with. */
  env: NodeJS.ProcessEnv = {};
  /** The shell's XDG_DATA_HOME; its data folder is `dataDir`. */
  readonly dataHome: string;
  readonly dataDir: string;
  x!: X;
  server: CatalogueServer | null = null;
  driver!: WebDriverService;
  session: Session | null = null;
  shell!: ShellProcess;

  private readonly processes: Processes;
  private readonly steps: string[] = [];
  private mainContext: BrowsingContext | null = null;
  private stageContext: BrowsingContext | null = null;
  private mainWindowId: string | null = null;

  constructor(
    readonly name: string,
    readonly tmp: string,
    private readonly options: DesktopOptions,
  ) {
    this.dataHome = join(tmp, "data");
    this.dataDir = join(this.dataHome, APP_IDENTIFIER);
    this.processes = new Processes(join(tmp, "logs"));
  }

  /** The step now running, as named by step(). */
  get currentStep(): string | undefined {
    return this.steps[this.steps.length - 1];
  }

  /**
   * Runs one named step of the test. A failure inside it is reported with the
   * step's name, so the test's output says where it stopped.
   */
  async step<T>(name: string, work: () => Promise<T> | T): Promise<T> {
    this.steps.push(name);
    try {
      const value = await work();
      this.focusFault();
      // Not awaited: a test's next step may race something outside the page (a download to
      // kill half way); what the look finds fails the step after it, or the test's end.
      this.focusLook = this.checkFocus();
      this.lastDone = name;
      this.log(`done: ${name}`);
      return value;
    } catch (e) {
      // The innermost step names the failure; the steps around it pass it on.
      if (e instanceof Error && (e as { kelvorStep?: string }).kelvorStep) throw e;
      const error = e instanceof Error ? e : new Error(String(e));
      (error as { kelvorStep?: string }).kelvorStep = name;
      this.log(`failed: ${name}: ${error.message}`);
      throw error;
    } finally {
      this.steps.pop();
    }
  }

  /**
   * Looks at the main page's focus watch (../../focusWatch.ts) for the focus lost after a key or
   * a click, and installs the watch where the page has none (a new session, a page loaded
   * again). It only looks when WebDriver acts in the main window already: a window switch
   * could move the display's focus. `finalCheck` looks once more when the test ends.
   */
  private async checkFocus(anywhere = false): Promise<void> {
    const main = this.mainContext;
    if (!main) return;
    try {
      const taken = anywhere ? await main.run(takeFocusFaults) : await main.runInPlace(takeFocusFaults);
      if (taken === null) await main.run(installFocusWatch, null);
      else if (taken) this.focusFaults.push(...taken);
    } catch {
      // A page that is going or a shell that has ended has nothing more to watch.
    }
  }

  private focusLook: Promise<void> = Promise.resolve();
  private readonly focusFaults: FocusFault[] = [];

  /** Fails with what the focus watch has seen so far, once. */
  private focusFault(): void {
    if (this.focusFaults.length === 0) return;
    const faults = this.focusFaults.splice(0);
    throw new Error(focusFaultsMessage(faults));
  }

  /** The last look of the focus watch, when the test's body has ended. */
  async finalCheck(): Promise<void> {
    await this.focusLook;
    if (this.session) await this.checkFocus(true);
    this.focusFault();
  }

  private readonly history: string[] = [];
  /** The last step that finished, for failures between steps. */
  lastDone: string | undefined;
  private log(line: string) {
    this.history.push(`${new Date().toISOString()} ${line}`);
  }

  /** The ids of every process this desktop started, and of the shell. */
  pids(): number[] {
    return this.processes.pids();
  }

  /** The main window's browsing context. */
  get main(): BrowsingContext {
    if (!this.mainContext) throw new Error("this desktop has no WebDriver session");
    return this.mainContext;
  }

  /**
   * The stage window's browsing context, once the shell has opened it (or
   * built it ahead, hidden: the driver lists every view of the automation
   * build, shown or not): the first handle besides the main window's,
   * waited for up to `timeoutMs`.
   */
  async stage(timeoutMs = 15_000): Promise<BrowsingContext> {
    const session = this.session;
    if (!session) throw new Error("this desktop has no WebDriver session");
    if (this.stageContext) {
      const handles = await session.windowHandles();
      if (handles.includes(this.stageContext.handle)) return this.stageContext;
    }
    const handle = await waitFor(
      "the stage window's WebDriver handle",
      async () => (await session.windowHandles()).find((h) => h !== this.main.handle),
      timeoutMs,
      200,
    );
    this.stageContext = new BrowsingContext(session, handle);
    return this.stageContext;
  }

  /** The shell's top-level windows as X sees them, in the order they were mapped. */
  async shellWindows(): Promise<XWindow[]> {
    return this.x.windowsOf(await this.shell.pid());
  }

  /**
   * The main window as X sees it: the first window the shell mapped. The
   * window is remembered, so a main window that has gone is reported as such.
   */
  async mainWindow(timeoutMs = 15_000): Promise<XWindow> {
    if (!this.mainWindowId) {
      const first = await waitFor(
        "the shell's main window on the display",
        async () => (await this.shellWindows())[0],
        timeoutMs,
        200,
      );
      this.mainWindowId = first.id;
      return first;
    }
    return this.x.describe(this.mainWindowId);
  }

  /**
   * The ids of every X window whose title matches `pattern` (a regular
   * expression, any case), mapped or not, managed or not: what any X client
   * could find.
   */
  async windowsTitled(pattern: string): Promise<string[]> {
    // xdotool answers 1 when it finds none.
    const out = await this.x.run("xdotool", ["search", "--name", pattern]).catch(() => "");
    return out.split("\n").filter(Boolean);
  }

  /** The stage window as X sees it: a shell window other than the main one. */
  async stageWindow(timeoutMs = 15_000): Promise<XWindow> {
    const main = await this.mainWindow(timeoutMs);
    return waitFor(
      "the stage window on the display",
      async () => (await this.shellWindows()).find((w) => w.id !== main.id),
      timeoutMs,
      200,
    );
  }

  /**
   * Opens a window of another program (xmessage) and gives it the focus, as
   * when the rep switches to the meeting application. Answers its X window.
   */
  async openOtherWindow(title = "Another application"): Promise<XWindow> {
    this.processes.spawn(
      "other-window",
      "xmessage",
      ["-title", title, "-geometry", "420x160+40+40", "Another program has the focus"],
      { env: this.env },
    );
    const window = await waitFor(
      "the other program's window",
      // xmessage names no process id on its window; its title tells it apart.
      async () => (await this.x.clientWindows()).find((w) => w.title === title),
      10_000,
      100,
    );
    await this.x.activate(window.id);
    await waitFor("the other program to have the focus", async () =>
      (await this.x.activeWindow()) === window.id ? true : false,
    );
    return window;
  }

  /** Starts a helper program (a proxy, say) that is stopped with this desktop. */
  startHelper(name: string, program: string, args: string[]): Started {
    return this.processes.spawn(name, program, args, { env: this.env });
  }

  /** Presses keys with xdotool wherever the focus is (see X.key). */
  pressKeys(...keys: string[]): Promise<void> {
    return this.x.key(...keys);
  }

  /** Closes a window the way its close button does: focus it, then Alt+F4 to the window manager. */
  async closeWindow(window: XWindow): Promise<void> {
    await this.x.activate(window.id);
    await this.x.key("alt+F4");
  }

  // ---- start and stop

  async start(): Promise<void> {
    const o = this.options;
    await this.step("prepare the folders", async () => {
      for (const sub of ["data", "logs", "home", "cache", "config", "keyring", "runtime", "shell"])
        await mkdir(join(this.tmp, sub), { recursive: true });
      await chmod(join(this.tmp, "runtime"), 0o700);
      this.env = {
        PATH: process.env.PATH,
        LANG: "C.UTF-8",
        HOME: join(this.tmp, "home"),
        XDG_DATA_HOME: this.dataHome,
        XDG_CACHE_HOME: join(this.tmp, "cache"),
        XDG_CONFIG_HOME: join(this.tmp, "config"),
        XDG_RUNTIME_DIR: join(this.tmp, "runtime"),
        GDK_BACKEND: "x11",
        NO_AT_BRIDGE: "1",
        ...o.shellEnv,
      };
    });
    await this.step("start the display", () => this.startDisplay());
    await this.step("start the window manager", () => this.startWindowManager());
    await this.step("start the session bus", () => this.startBus());
    await this.step("unlock the keyring", () => this.startKeyring());
    if (o.server !== false) await this.step("start the catalogue server", () => this.startServer());
    await this.step("start WebKitWebDriver", () => this.startDriver());
    this.shell = this.shellProcess(this.shellBinary());
    if (o.session !== false) {
      await this.step("open a WebDriver session on the shell", () => this.openSession());
    }
  }

  private shellBinary(): string {
    const choice = this.options.shell ?? "automation";
    const binary =
      choice === "automation"
        ? PATHS.automationShell
        : choice === "release"
          ? PATHS.releaseShell
          : choice;
    if (!existsSync(binary)) {
      const hint = choice === "automation" ? " (build it with `make automation`)" : "";
      throw new Error(`the shell binary ${binary} does not exist${hint}`);
    }
    return binary;
  }

  private async startDisplay(): Promise<void> {
    // -displayfd: the server picks a free display and writes its number once it accepts clients.
    const started = this.processes.spawn(
      "xvfb",
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "pipe", "pipe", "pipe"], env: this.env },
    );
    const xvfb = started.child;
    const number = await new Promise<string>((resolve, reject) => {
      let text = "";
      const fd3 = xvfb.stdio[3] as NodeJS.ReadableStream;
      fd3.on("data", (chunk: Buffer) => {
        text += chunk.toString();
        if (text.includes("\n")) resolve(text.trim());
      });
      started.exited.then((code) => reject(new Error(`Xvfb ended with status ${code}`)));
      setTimeout(() => reject(new Error("Xvfb gave no display number within 15 s")), 15_000);
    });
    this.display = `:${number}`;
    this.env.DISPLAY = this.display;
    this.x = new X(this.display, this.env);
  }

  private async startWindowManager(): Promise<void> {
    this.processes.spawn("openbox", "openbox", ["--config-file", PATHS.openboxConfig], {
      env: this.env,
    });
    await waitFor("the window manager", async () =>
      /window id #/.test(await this.x.run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])),
    );
  }

  private async startBus(): Promise<void> {
    const bus = this.processes.spawn(
      "dbus",
      "dbus-daemon",
      ["--session", "--nofork", "--nopidfile", "--print-address=1"],
      { env: this.env },
    );
    const address = await waitFor("the session bus address", () => {
      const line = bus.stdout().split("\n")[0]!.trim();
      return line.includes("=") && bus.stdout().includes("\n") ? line : null;
    });
    this.env.DBUS_SESSION_BUS_ADDRESS = address;
  }

  private async startKeyring(): Promise<void> {
    // A fresh keyring folder and a fixed password: the daemon never shows a prompt.
    const keyring = this.processes.spawn(
      "keyring",
      "gnome-keyring-daemon",
      ["--foreground", "--unlock", "--components=secrets"],
      {
        env: { ...this.env, XDG_DATA_HOME: join(this.tmp, "keyring") },
        stdio: ["pipe", "pipe", "pipe"],
      },
    );
    keyring.child.stdin!.end(KEYRING_PASSWORD);
    await waitFor("the keyring on the session bus", async () => {
      const out = await this.x.run("dbus-send", [
        "--session",
        "--print-reply",
        "--dest=org.freedesktop.DBus",
        "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner",
        "string:org.freedesktop.secrets",
      ]);
      return /boolean true/.test(out);
    });
  }

  private async startServer(): Promise<void> {
    if (await portAnswers(API_PORT)) {
      throw new Error(
        `port ${API_PORT} is taken: another catalogue server or another desktop test run is using it`,
      );
    }
    if (!existsSync(PATHS.server)) throw new Error(`the catalogue server ${PATHS.server} does not exist`);
    const dataDir = join(this.tmp, "catalogue");
    await cp(inject("kelvorDesktopSeed"), dataDir, { recursive: true });
    await this.launchServer(dataDir, this.options.serverSettings);
    this.server = {
      origin: API_ORIGIN,
      dataDir,
      accounts: async () => JSON.parse(await readFile(join(dataDir, "seed-accounts.json"), "utf8")),
    };
  }

  private serverProcess: Started | null = null;

  private async launchServer(dataDir: string, settings: NodeJS.ProcessEnv = {}): Promise<void> {
    const server = this.processes.spawn(
      "catalogue-server",
      PATHS.server,
      ["serve", "--data", dataDir, "--listen", `127.0.0.1:${API_PORT}`],
      // The seeded catalogue stays as seeded: no conversion changes it under a test, unless
      // the test turns conversions on in its settings.
      { env: { ...this.env, DERIVATIONS: "off", ...settings } },
    );
    this.serverProcess = server;
    await waitFor(
      "the catalogue server to listen",
      async () => {
        if (server.child.exitCode !== null) {
          const log = await readFile(server.log, "utf8").catch(() => "");
          const said = log.split("\n").find((line) => line.startsWith("catalogue-server:"));
          throw new GiveUp(`it ended with status ${server.child.exitCode}${said ? `: ${said}` : ""}`);
        }
        return server.stdout().includes("listening on");
      },
      20_000,
    );
  }

  /**
   * Stops the catalogue server and starts it again on the same data folder,
   * with extra settings in its environment (`BROKEN_UPDATE: "on"`, say).
   */
  async restartServer(settings: NodeJS.ProcessEnv = this.options.serverSettings ?? {}): Promise<void> {
    if (!this.server || !this.serverProcess) throw new Error("this desktop has no catalogue server");
    await stopPid(this.serverProcess.pid);
    await this.serverProcess.exited;
    await waitFor("the catalogue server's port to be free", async () => !(await portAnswers(API_PORT)), 10_000);
    await this.launchServer(this.server.dataDir, settings);
  }

  private async startDriver(): Promise<void> {
    const port = await freePort();
    this.processes.spawn("webdriver", PATHS.driver, [`--port=${port}`], { env: this.env });
    this.driver = new WebDriverService(`http://127.0.0.1:${port}`);
    await waitFor("WebKitWebDriver to answer", () => this.driver.ready(), 15_000);
  }

  /** The capabilities that start `binary` through run-shell. */
  shellCapabilities(): Record<string, unknown> {
    const files = join(this.tmp, "shell");
    const extra = this.options.capabilities ?? {};
    return {
      ...extra,
      "webkitgtk:browserOptions": {
        // A test's own browser options (certificates a loopback https server may use) stay.
        ...(extra["webkitgtk:browserOptions"] as Record<string, unknown> | undefined),
        binary: PATHS.runShell,
        args: [
          join(files, "pid"),
          join(files, "status"),
          join(files, "stdout.txt"),
          join(files, "stderr.txt"),
          this.shell.binary,
        ],
      },
    };
  }

  private async openSession(): Promise<void> {
    this.session = await this.driver.newSession(this.shellCapabilities());
    this.processes.adopt(await this.shell.pid());
    await this.session.command("POST", "/timeouts", { script: 30_000 });
    const handle = await this.session.currentHandle();
    this.mainContext = new BrowsingContext(this.session, handle);
    await this.step("wait for the main window's page", () =>
      waitFor(
        "the main window's page to finish loading",
        async () =>
          (await this.main.run(() => document.readyState)) === "complete" ? true : false,
        20_000,
        200,
      ),
    );
    await this.main.run(installFocusWatch, null);
  }

  private shellProcess(binary: string): ShellProcess {
    const files = join(this.tmp, "shell");
    const readOr = (name: string) => readFile(join(files, name), "utf8").catch(() => null);
    const exitStatus = async () => {
      const text = await readOr("status");
      return text === null ? null : Number(text.trim());
    };
    return {
      binary,
      pid: async () => {
        const pid = await waitFor("the shell's process id", async () => {
          const text = await readOr("pid");
          return text && /^\d+\s*$/.test(text) ? Number(text) : null;
        });
        this.processes.adopt(pid);
        return pid;
      },
      exitStatus,
      waitForExit: (timeoutMs = 15_000) =>
        waitFor("the shell to end", async () => {
          const status = await exitStatus();
          return status === null ? null : { status };
        }, timeoutMs, 100).then((s) => s.status),
      stderr: async () => (await readOr("stderr.txt")) ?? "",
    };
  }

  /**
   * Starts the shell again on the same desktop (data folder, keyring,
   * catalogue server), as a person reopening the application would, and
   * opens a new WebDriver session on it. A shell still running is stopped
   * first. `whileStopped` runs between the stop and the start (restarting
   * the catalogue server there lets the shell close its connections first,
   * so the server's port is not left in TIME-WAIT for the next test).
   * Answers the new main window's browsing context (also `d.main`).
   */
  async restartShell(whileStopped?: () => Promise<void>): Promise<BrowsingContext> {
    await this.finalCheck();
    if (this.session) {
      await this.session.delete().catch(() => undefined);
      this.session = null;
    }
    const pidText = await readFile(join(this.tmp, "shell", "pid"), "utf8").catch(() => "");
    if (/^\d+\s*$/.test(pidText)) await stopPid(Number(pidText));
    if (whileStopped) await whileStopped();
    // Standard output and error go on in the same files; the id and status are the new run's.
    for (const name of ["pid", "status"]) await rm(join(this.tmp, "shell", name), { force: true });
    this.mainContext = null;
    this.stageContext = null;
    this.mainWindowId = null;
    await this.openSession();
    return this.main;
  }

  /** Keeps what explains a failure: screenshots, the shell's output and every log. */
  async collectArtifacts(dir: string): Promise<void> {
    await rm(dir, { recursive: true, force: true });
    await mkdir(dir, { recursive: true });
    const attempt = async (what: string, work: () => Promise<void>) => {
      try {
        await Promise.race([
          work(),
          sleep(20_000).then(() => {
            throw new Error("no result within 20 s");
          }),
        ]);
      } catch (e) {
        this.log(`could not keep ${what}: ${e instanceof Error ? e.message : String(e)}`);
      }
    };
    if (this.x) await attempt("the screenshot", () => this.x.screenshot(join(dir, "screen.png")));
    if (this.x)
      await attempt("the window list", async () =>
        writeFile(join(dir, "windows.json"), JSON.stringify(await this.x.clientWindows(), null, 2)),
      );
    for (const [label, context] of [
      ["main", this.mainContext],
      ["stage", this.stageContext],
    ] as const) {
      if (context)
        await attempt(`the ${label} page's picture`, async () =>
          writeFile(join(dir, `page-${label}.png`), await context.screenshot()),
        );
    }
    await attempt("the shell's output", async () => {
      for (const name of ["stderr.txt", "stdout.txt", "status"]) {
        const from = join(this.tmp, "shell", name);
        if (existsSync(from)) await cp(from, join(dir, `shell-${name}`));
      }
    });
    await attempt("the logs", () => cp(join(this.tmp, "logs"), join(dir, "logs"), { recursive: true }));
    await writeFile(join(dir, "steps.txt"), this.history.join("\n") + "\n");
  }

  async stop(): Promise<void> {
    if (this.session) {
      await this.session.delete().catch(() => undefined);
      this.session = null;
    }
    await this.processes.stopAll();
  }
}

async function portAnswers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

function slug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80) || "test";
}

/**
 * Starts a desktop, runs `body` on it and stops everything. When start-up or
 * the body fails, the error names the step and where the artifacts were kept.
 */
export async function runDesktop(
  name: string,
  body: (desktop: Desktop) => Promise<void>,
  options: DesktopOptions = {},
): Promise<void> {
  const tmp = await mkdtemp(join(tmpdir(), "kelvor-desktop-"));
  const desktop = new Desktop(name, tmp, options);
  let failure: unknown = null;
  try {
    await desktop.start();
    await body(desktop);
    await desktop.finalCheck();
  } catch (e) {
    failure = e;
  }
  if (failure !== null) {
    const dir = join(options.artifacts ?? PATHS.artifacts, slug(name));
    await desktop.collectArtifacts(dir).catch(() => undefined);
    const error = failure instanceof Error ? failure : new Error(String(failure));
    const step = (error as { kelvorStep?: string }).kelvorStep;
    const where = relative(process.cwd(), dir) || dir;
    const at = step
      ? `failed at step "${step}"`
      : desktop.lastDone
        ? `failed after step "${desktop.lastDone}"`
        : "failed before its first step";
    const stderr = (await desktop.shell?.stderr().catch(() => "")) ?? "";
    const last = stderr.trimEnd().split("\n").slice(-10).join("\n    ");
    error.message =
      `${at}: ${error.message}\n  screenshot, shell output and logs: ${where}` +
      (last ? `\n  the shell's standard error ends:\n    ${last}` : "");
  }
  await desktop.stop().catch(() => undefined);
  await rm(tmp, { recursive: true, force: true }).catch(() => undefined);
  // What an earlier failing run kept would only mislead now.
  if (failure === null)
    await rm(join(options.artifacts ?? PATHS.artifacts, slug(name)), { recursive: true, force: true });
  if (failure !== null) throw failure;
}

/** A vitest test on a desktop of its own. */
export function desktopTest(
  name: string,
  body: (desktop: Desktop) => Promise<void>,
  options: DesktopOptions & { timeout?: number } = {},
): void {
  test(name, () => runDesktop(name, body, options), options.timeout ?? 120_000);
}
