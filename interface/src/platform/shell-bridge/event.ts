// Application-wide events: every window's listeners receive what any window
// (or the shell) emits, the sender's own included.
import { bridgeMember } from "./bridge";

export type Unlisten = () => void;

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridgeMember("listen")(event, handler as (payload: unknown) => void);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridgeMember("emit")(event, payload);
}
