// System-wide hot keys, held by the application while another one has the focus.
import { bridgeMember } from "./bridge";

export type KeyState = "pressed" | "released";

/** Registers one accelerator; rejects with the shell's sentence when it cannot be grabbed. */
export async function register(accelerator: string, handler: (state: KeyState) => void): Promise<void> {
  await bridgeMember("registerShortcut")(accelerator, handler);
}

/** Removes every hot key of the application, whichever window registered it. */
export async function unregisterAll(): Promise<void> {
  await bridgeMember("unregisterAllShortcuts")();
}
