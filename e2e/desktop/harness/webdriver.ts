// A small WebDriver client over fetch, enough to drive WebKitWebDriver: one
// session, its browsing contexts (one per window of the shell), frames and
// scripts in the page.
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

/** An error answer of the WebDriver service. */
export class WebDriverError extends Error {
  constructor(
    readonly command: string,
    readonly error: string,
    detail: string,
  ) {
    super(`${command}: ${error}${detail ? `: ${detail}` : ""}`);
    this.name = "WebDriverError";
  }
}

/** A script in the page rejected or threw; `reason` is what it rejected with. */
export class PageRejection extends Error {
  constructor(readonly reason: unknown) {
    super(`the page rejected: ${typeof reason === "string" ? reason : JSON.stringify(reason)}`);
    this.name = "PageRejection";
  }
}

export interface ElementRef {
  [ELEMENT_KEY]: string;
}

async function request<T>(
  method: string,
  url: string,
  body: unknown,
  label: string,
  timeoutMs: number,
): Promise<T> {
  let response: Response;
  try {
    response = await fetch(url, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    throw new WebDriverError(label, "no answer", e instanceof Error ? e.message : String(e));
  }
  const text = await response.text();
  let parsed: { value?: unknown } = {};
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(label, `HTTP ${response.status}`, text.slice(0, 200));
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!response.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    throw new WebDriverError(label, value?.error ?? `HTTP ${response.status}`, value?.message ?? "");
  }
  return parsed.value as T;
}

/** The WebDriver service itself (one WebKitWebDriver process). */
export class WebDriverService {
  constructor(readonly base: string) {}

  async ready(): Promise<boolean> {
    try {
      await request("GET", `${this.base}/status`, undefined, "status", 2000);
      return true;
    } catch {
      return false;
    }
  }

  async newSession(capabilities: Record<string, unknown>, timeoutMs = 60_000): Promise<Session> {
    const value = await request<{ sessionId: string; capabilities: Record<string, unknown> }>(
      "POST",
      `${this.base}/session`,
      { capabilities: { alwaysMatch: capabilities } },
      "new session",
      timeoutMs,
    );
    return new Session(this.base, value.sessionId, value.capabilities);
  }
}

type PageFunction<A extends unknown[], R> = (...args: A) => R | Promise<R>;

export class Session {
  private current: string | null = null;
  // Commands that switch the browsing context and then act in it must not interleave.
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly base: string,
    readonly id: string,
    readonly capabilities: Record<string, unknown>,
  ) {}

  command<T>(method: string, path: string, body?: unknown, timeoutMs = 30_000): Promise<T> {
    const label = `${method} ${path || "/"}`;
    return request<T>(method, `${this.base}/session/${this.id}${path}`, body, label, timeoutMs);
  }

  /** Runs `work` alone in the session, after the work queued before it. */
  exclusive<T>(work: () => Promise<T>): Promise<T> {
    const next = this.queue.then(work, work);
    this.queue = next.catch(() => undefined);
    return next;
  }

  windowHandles(): Promise<string[]> {
    return this.command<string[]>("GET", "/window/handles");
  }

  async currentHandle(): Promise<string> {
    this.current = await this.command<string>("GET", "/window");
    return this.current;
  }

  /** Makes `handle` the current browsing context, at its top frame. */
  /** Whether the session acts in this window already, so that using it needs no switch. */
  actsIn(handle: string): boolean {
    return this.current === handle;
  }

  async use(handle: string): Promise<void> {
    if (this.current !== handle) {
      await this.command("POST", "/window", { handle });
      this.current = handle;
    }
    await this.command("POST", "/frame", { id: null });
  }

  async delete(): Promise<void> {
    await this.command("DELETE", "", undefined, 10_000);
  }
}

/** One window of the shell as WebDriver sees it. Every call switches to it first. */
export class BrowsingContext {
  constructor(
    readonly session: Session,
    readonly handle: string,
  ) {}

  private act<T>(work: () => Promise<T>): Promise<T> {
    return this.session.exclusive(async () => {
      await this.session.use(this.handle);
      return work();
    });
  }

  /**
   * Runs `fn` in the page's top frame, awaiting a promise it returns, and
   * answers its result (as JSON). A rejection or throw in the page becomes a
   * PageRejection holding what the page rejected with. `fn` is sent as source
   * text: it sees the page's globals and only the arguments passed here.
   */
  run<A extends unknown[], R>(fn: PageFunction<A, R>, ...args: A): Promise<Awaited<R>> {
    return this.act(() => runScript<A, R>(this.session, fn, args));
  }

  /**
   * As `run`, but only when the session acts in this window already: switching windows can move
   * the display's focus, which a watch must never do. Answers undefined when it did not run.
   */
  runInPlace<A extends unknown[], R>(fn: PageFunction<A, R>, ...args: A): Promise<Awaited<R> | undefined> {
    return this.session.exclusive((): Promise<Awaited<R> | undefined> =>
      this.session.actsIn(this.handle)
        ? this.session.use(this.handle).then(() => runScript<A, R>(this.session, fn, args))
        : Promise.resolve(undefined),
    );
  }

  /** Runs `fn` inside the frame that `selector` finds in the top frame. */
  inFrame<A extends unknown[], R>(
    selector: string,
    fn: PageFunction<A, R>,
    ...args: A
  ): Promise<Awaited<R>> {
    return this.act(async (): Promise<Awaited<R>> => {
      const element = await this.session.command<ElementRef>("POST", "/element", {
        using: "css selector",
        value: selector,
      });
      await this.session.command("POST", "/frame", { id: element });
      let value: Awaited<R>;
      try {
        value = await runScript<A, R>(this.session, fn, args);
      } finally {
        await this.session.command("POST", "/frame", { id: null });
      }
      return value;
    });
  }

  url(): Promise<string> {
    return this.act(() => this.session.command<string>("GET", "/url"));
  }

  /** Clicks the element `selector` finds in the top frame, as the pointer does (WebDriver's element click). */
  click(selector: string): Promise<void> {
    return this.act(async () => {
      const element = await this.session.command<ElementRef>("POST", "/element", {
        using: "css selector",
        value: selector,
      });
      await this.session.command("POST", `/element/${element[ELEMENT_KEY]}/click`, {});
    });
  }

  /** Types into the element `selector` finds (WebDriver's element send keys); a file input takes a file's path. */
  sendKeys(selector: string, text: string): Promise<void> {
    return this.act(async () => {
      const element = await this.session.command<ElementRef>("POST", "/element", {
        using: "css selector",
        value: selector,
      });
      await this.session.command("POST", `/element/${element[ELEMENT_KEY]}/value`, { text });
    });
  }

  /** Loads another page in this window (the shell keeps a window on the application's own pages). */
  navigate(url: string): Promise<void> {
    return this.act(async () => {
      await this.session.command("POST", "/url", { url }, 60_000);
    });
  }

  /** The document's title (not the window's: read that from X). */
  documentTitle(): Promise<string> {
    return this.act(() => this.session.command<string>("GET", "/title"));
  }

  /** A PNG of the web view's viewport. */
  screenshot(): Promise<Buffer> {
    return this.act(async () =>
      Buffer.from(await this.session.command<string>("GET", "/screenshot"), "base64"),
    );
  }
}

async function runScript<A extends unknown[], R>(
  session: Session,
  fn: PageFunction<A, R>,
  args: A,
): Promise<Awaited<R>> {
  const script = `
    const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    const fail = (e) => done({ ok: false, reason: typeof e === "string" ? e
        : e && typeof e.message === "string" ? String(e.name || "Error") + ": " + e.message
        : String(e) });
    try {
      Promise.resolve((${fn.toString()}).apply(null, args)).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }), fail);
    } catch (e) {
      fail(e);
    }`;
  const answer = await session.command<{ ok: boolean; value?: unknown; reason?: unknown }>(
    "POST",
    "/execute/async",
    { script, args },
    60_000,
  );
  if (!answer.ok) throw new PageRejection(answer.reason);
  return answer.value as Awaited<R>;
}
