// What the X server and the window manager say about the windows, read with
// xprop and xwininfo, and input sent with xdotool, which presses keys through
// the X test extension: the press goes wherever the focus is, as a real one.
import { execFile } from "node:child_process";

export interface XWindow {
  /** The X window id, as xprop writes it ("0x80000e"). */
  id: string;
  pid: number | null;
  /** _NET_WM_NAME, the title the window manager shows. */
  title: string;
  /** The window's inner area on the screen, without the frame. */
  x: number;
  y: number;
  width: number;
  height: number;
  /** _NET_WM_STATE atoms without their prefix: "FULLSCREEN", "FOCUSED", ... */
  states: string[];
}

/** xprop writes bytes outside ASCII as octal escapes in some locales. */
function unescapeXprop(quoted: string): string {
  const bytes: number[] = [];
  for (let i = 0; i < quoted.length; i++) {
    const c = quoted[i]!;
    if (c === "\\" && i + 1 < quoted.length) {
      const octal = /^[0-7]{3}/.exec(quoted.slice(i + 1));
      if (octal) {
        bytes.push(parseInt(octal[0], 8));
        i += 3;
        continue;
      }
      i += 1;
      bytes.push(...Buffer.from(quoted[i]!, "utf8"));
      continue;
    }
    bytes.push(...Buffer.from(c, "utf8"));
  }
  return Buffer.from(bytes).toString("utf8");
}

export class X {
  constructor(
    readonly display: string,
    private readonly env: NodeJS.ProcessEnv,
  ) {}

  /** Runs an X client against this display; answers its standard output. */
  run(command: string, args: string[], timeoutMs = 10_000): Promise<string> {
    return new Promise((resolve, reject) => {
      execFile(
        command,
        args,
        {
          env: { ...this.env, DISPLAY: this.display, LANG: "C.UTF-8", LC_ALL: "C.UTF-8" },
          timeout: timeoutMs,
          maxBuffer: 64 * 1024 * 1024,
        },
        (error, stdout, stderr) => {
          if (error) {
            reject(new Error(`${command} ${args.join(" ")} failed: ${stderr.trim() || error.message}`));
          } else {
            resolve(stdout);
          }
        },
      );
    });
  }

  /** The top-level windows the window manager manages, in the order they were mapped. */
  async clientWindows(): Promise<XWindow[]> {
    const root = await this.run("xprop", ["-root", "_NET_CLIENT_LIST"]);
    const ids = root.match(/0x[0-9a-f]+/gi) ?? [];
    const out: XWindow[] = [];
    for (const id of ids) {
      const w = await this.describe(id).catch(() => null);  // it may have gone meanwhile
      if (w) out.push(w);
    }
    return out;
  }

  /** The managed windows of one process. */
  async windowsOf(pid: number): Promise<XWindow[]> {
    return (await this.clientWindows()).filter((w) => w.pid === pid);
  }

  async describe(id: string): Promise<XWindow> {
    const props = await this.run("xprop", [
      "-id",
      id,
      "_NET_WM_PID",
      "_NET_WM_NAME",
      "WM_NAME",
      "_NET_WM_STATE",
    ]);
    const pid = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props);
    // Programs that set no _NET_WM_NAME (Xt ones) have their title in WM_NAME.
    const name =
      /_NET_WM_NAME\(UTF8_STRING\) = "((?:[^"\\]|\\.)*)"/.exec(props) ??
      /\bWM_NAME\([A-Z_]+\) = "((?:[^"\\]|\\.)*)"/.exec(props);
    const state = /_NET_WM_STATE\(ATOM\) = (.*)/.exec(props);
    const info = await this.run("xwininfo", ["-id", id]);
    const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1] ?? NaN);
    return {
      id,
      pid: pid ? Number(pid[1]) : null,
      title: name ? unescapeXprop(name[1]!) : "",
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
      states: (state?.[1] ?? "")
        .split(",")
        .map((s) => s.trim().replace(/^_NET_WM_STATE_/, ""))
        .filter(Boolean),
    };
  }

  /** The window that has the focus, as the window manager says. */
  async activeWindow(): Promise<string | null> {
    const out = await this.run("xprop", ["-root", "_NET_ACTIVE_WINDOW"]);
    const id = /window id # (0x[0-9a-f]+)/i.exec(out)?.[1];
    return id && Number(id) !== 0 ? id : null;
  }

  /** Asks the window manager to raise and focus the window, and waits until it has. */
  async activate(id: string): Promise<void> {
    await this.run("xdotool", ["windowactivate", "--sync", String(Number(id))]);
  }

  /**
   * Presses keys as a person would, to whatever has the focus: xdotool's
   * names joined by "+" ("ctrl+shift+F9"), several for a sequence.
   */
  async key(...keys: string[]): Promise<void> {
    await this.run("xdotool", ["key", "--clearmodifiers", ...keys]);
  }

  /** A PNG of the whole screen. */
  async screenshot(path: string): Promise<void> {
    await this.run("import", ["-window", "root", path], 30_000);
  }
}
