// A stand-in for the shell's page bridge: records every command, answers from
// per-command handlers (or holds the answer until the test settles it), and
// relays events and hot keys the way the shell does.
type Handler = (payload: unknown) => void;
type KeyCallback = (state: "pressed" | "released") => void;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface Deferred {
  call: Call;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export interface FakeBridge {
  calls: Call[];
  /** Answers by command name; a missing entry answers null. */
  answers: Map<string, (args: Record<string, unknown>) => unknown>;
  /** Commands whose answer waits in `held` until the test settles it. */
  hold: Set<string>;
  held: Deferred[];
  listeners: Map<string, Set<Handler>>;
  emitted: Array<{ event: string; payload: unknown }>;
  /** Hot keys currently held by the application, with their callbacks. */
  hotKeys: Map<string, KeyCallback>;
  /** Accelerators the hot-key service refuses. */
  refuse: Set<string>;
  hotKeyLog: string[];
  /** Sends an event as the shell would: to every listener of every window. */
  shellEmit(event: string, payload?: unknown): void;
  press(accelerator: string): void;
  commands(): string[];
}

export const BRIDGE_NAME = "__SHELL_BRIDGE__";

export function installFakeBridge(): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    answers: new Map(),
    hold: new Set(),
    held: [],
    listeners: new Map(),
    emitted: [],
    hotKeys: new Map(),
    refuse: new Set(),
    hotKeyLog: [],
    shellEmit(event, payload) {
      for (const handler of [...(fake.listeners.get(event) ?? [])]) handler(payload);
    },
    press(accelerator) {
      const callback = fake.hotKeys.get(accelerator);
      callback?.("pressed");
      callback?.("released");
    },
    commands() {
      return fake.calls.map((c) => c.command);
    },
  };
  const bridge = {
    invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
      const call = { command, args };
      fake.calls.push(call);
      if (fake.hold.has(command)) {
        return new Promise((resolve, reject) => fake.held.push({ call, resolve, reject }));
      }
      const answer = fake.answers.get(command);
      try {
        return Promise.resolve(answer ? answer(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    async listen(event: string, handler: Handler): Promise<() => void> {
      let set = fake.listeners.get(event);
      if (!set) fake.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    async emit(event: string, payload?: unknown): Promise<void> {
      fake.emitted.push({ event, payload });
      fake.shellEmit(event, payload);
    },
    async registerShortcut(accelerator: string, callback: KeyCallback): Promise<void> {
      fake.hotKeyLog.push(`register ${accelerator}`);
      if (fake.refuse.has(accelerator)) throw `could not grab ${accelerator}`;
      fake.hotKeys.set(accelerator, callback);
    },
    async unregisterAllShortcuts(): Promise<void> {
      fake.hotKeyLog.push("unregister all");
      fake.hotKeys.clear();
    },
    fileUrl(path: string): string {
      return `http://127.0.0.1:4000/token/${encodeURIComponent(path)}`;
    },
    // As a shell whose web processes are confined to the stored files' folder.
    playableUrl(path: string): string {
      return `file://${path}`;
    },
  };
  (window as unknown as Record<string, unknown>)[BRIDGE_NAME] = bridge;
  return fake;
}

export function removeFakeBridge(): void {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_NAME];
}
