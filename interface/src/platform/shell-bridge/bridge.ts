import { BRIDGE_GLOBAL } from "../bridge-global";

/** The page side of the command bridge, as the shell's bootstrap script offers it. */
export interface ShellBridge {
  /** Resolves with the command's answer or rejects with its error sentence (a string). */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  registerShortcut(accelerator: string, handler: (state: "pressed" | "released") => void): Promise<void>;
  unregisterAllShortcuts(): Promise<void>;
  /** An address from which the web view may load a stored file. */
  fileUrl(path: string): string;
  /** The address a video or sound element plays a stored file from. */
  playableUrl(path: string): string;
}

/**
 * The bridge object, checked at call time so that a page without it (or a
 * shell without a facility) fails the one call that needs it, with a sentence
 * in the same form as the shell's own errors.
 */
export function bridgeMember<K extends keyof ShellBridge>(name: K): ShellBridge[K] {
  const host = (typeof window === "undefined" ? undefined : window) as
    | (Window & Record<string, unknown>)
    | undefined;
  const bridge = host?.[BRIDGE_GLOBAL] as Partial<ShellBridge> | undefined;
  const member = bridge?.[name];
  if (typeof member !== "function") {
    throw `the shell bridge does not offer ${name} in this page`;
  }
  return member.bind(bridge) as ShellBridge[K];
}
