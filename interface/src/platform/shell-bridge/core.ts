// Commands of the shell and its stored-media addresses.
import { bridgeMember } from "./bridge";

/** Sends one command; rejects with the shell's error sentence, a string. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridgeMember("invoke")(command, args)) as T;
}

/** The address under which the shell serves the stored file at `path`. */
export async function fileUrl(path: string): Promise<string> {
  return bridgeMember("fileUrl")(path);
}
