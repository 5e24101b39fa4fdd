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

/**
 * The address a video or sound element plays the stored file at `path` from:
 * the file itself where the shell allows it (seeks are much faster from the
 * disk), else as `fileUrl`.
 */
export async function playableUrl(path: string): Promise<string> {
  return bridgeMember("playableUrl")(path);
}
